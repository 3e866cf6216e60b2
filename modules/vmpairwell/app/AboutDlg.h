// The about box: product title, the program's version, links to the manual
// and the web pages, over the background picture.
#pragma once

#include <QDialog>
#include <string>

#include "ImageEx.h"

class QLabel;
class VmHyperLink;
namespace UI {
class CImageButton;
}

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  enum { IDD = 100 };
  explicit CAboutDlg(QWidget* parent = nullptr);

  // The file whose version is shown (the running program unless set).
  void SetModulePath(const std::string& path) { m_modulePath = path; }
  void OnInitDialog();
  int exec() override;

  // "Version %s" for a file: the file version of its version record, or four
  // zeros when it has none.
  static std::string VersionText(const std::string& modulePath);

  QLabel* Title() const { return m_title; }
  QLabel* Version() const { return m_version; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string m_modulePath;
  bool m_initialised = false;
  QLabel* m_title = nullptr;    // 1092
  QLabel* m_version = nullptr;  // 1093
  QLabel* m_maker = nullptr;    // 1098
  QLabel* m_frame = nullptr;    // 1101
  VmHyperLink* m_manual = nullptr;   // 1094
  VmHyperLink* m_website = nullptr;  // 1095
  VmHyperLink* m_makerLink = nullptr;  // 1097
  UI::CImageButton* m_close = nullptr;
  CImageEx m_background;  // 257
  CImageEx m_picture;     // 259
};
