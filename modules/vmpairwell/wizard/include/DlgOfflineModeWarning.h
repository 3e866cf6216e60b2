// The notice that the partner does not answer: names the computer that was
// asked, with the warning icon, placed on the window the user acted in.
#pragma once

#include <QDialog>
#include <QStyle>
#include <string>

class QLabel;
class VmHyperLink;

class CDlgOfflineModeWarning : public QDialog {
  Q_OBJECT
 public:
  enum { IDD = 315 };
  // The text when no computer is named.
  static const char kText[];
  // Longest name shown; a longer one is cut with "...".
  static constexpr size_t kMaxHostShown = 64;

  // host: the computer that does not answer (empty: none named). parent:
  // the window the notice is placed on; none given, the active window.
  explicit CDlgOfflineModeWarning(const std::string& host = std::string(), QWidget* parent = nullptr);
  void OnInitDialog();
  int exec() override;  // IDOK
  QLabel* Text() const { return m_text; }
  VmHyperLink* Link() const { return m_link; }
  // The standard icon shown (a warning).
  static constexpr QStyle::StandardPixmap kIcon = QStyle::SP_MessageBoxWarning;
  QLabel* Icon() const { return m_icon; }
  // The notice's text for a computer name.
  static std::string TextFor(const std::string& host);

 private:
  bool m_initialised = false;
  QLabel* m_icon = nullptr;  // 1103
  QLabel* m_text = nullptr;  // 1127
  VmHyperLink* m_link = nullptr;  // 1116
};
