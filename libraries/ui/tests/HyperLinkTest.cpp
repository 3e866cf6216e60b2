// The hyperlink's URL rules, states, opening and failure messages, and the
// transparent static's drawing flags.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>

#include "VmHyperLink.h"
#include "VmTransparentStatic.h"
#include "winsys.h"

using namespace UI;

// The rows cover each branch of the text rules. The last one shows that any text without a scheme
// is made into an address, so a link with a descriptive caption needs its URL set after
// subclassing.
TEST(HyperLinkRules, WindowTextAndUrl) {
  struct Case {
    std::string windowText, url;
    HyperlinkTexts expected;
  } cases[] = {
      {"www.example.org", "http://set.before/", {"www.example.org", "www.example.org", "http://www.example.org"}},
      {"", "https://example.org/manual", {"", "https://example.org/manual", "https://example.org/manual"}},
      {"https://example.org/a", "http://other/", {"https://example.org/a", "https://example.org/a", "http://other/"}},
      {"https://example.org/b", "", {"https://example.org/b", "https://example.org/b", "https://example.org/b"}},
      {"Learn more...", "", {"Learn more...", "Learn more...", "http://Learn more..."}},
  };
  for (const Case& c : cases) {
    HyperlinkTexts t = ApplyHyperlinkTextRules(c.windowText, c.url);
    EXPECT_EQ(t.text, c.expected.text) << c.windowText;
    EXPECT_EQ(t.windowText, c.expected.windowText) << c.windowText;
    EXPECT_EQ(t.url, c.expected.url) << c.windowText;
  }
}

TEST(HyperLinkRules, ErrorMessages) {
  // Without a URL argument the message ends after the reason. The blank after the full stop
  // belongs to the expected text.
  EXPECT_EQ(HyperlinkErrorMessage(26), "Unable to open hyperlink:\n\nA sharing violation occurred. ");
  EXPECT_EQ(HyperlinkErrorText(2), "The specified file was not found.");
  EXPECT_EQ(HyperlinkErrorText(31), "There is no application associated\nwith the given filename extension.");
  EXPECT_EQ(HyperlinkErrorText(1234), "Unknown Error (1234) occurred.");
  EXPECT_EQ(HyperlinkErrorText(-5), "Unknown Error (-5) occurred.");
}

// The first four calls pass the window as its own client area, so there is no border and the
// result has exactly the text's size. In the last, the client is 2 pixels smaller each way, so 80
// by 16 becomes 82 by 18.
TEST(HyperLinkRules, PositionFollowsAlignment) {
  const WRect window{10, 20, 210, 60};
  const QSize text(80, 16);
  EXPECT_EQ(ComputeHyperlinkPosition(window, window, text, 0), (WRect{10, 20, 90, 36}));
  EXPECT_EQ(ComputeHyperlinkPosition(window, window, text, SS_CENTER), (WRect{70, 20, 150, 36}));
  EXPECT_EQ(ComputeHyperlinkPosition(window, window, text, SS_RIGHT), (WRect{130, 20, 210, 36}));
  EXPECT_EQ(ComputeHyperlinkPosition(window, window, text, SS_CENTERIMAGE), (WRect{10, 32, 90, 48}));
  // Borders are kept: the window is as much larger as it was.
  EXPECT_EQ(ComputeHyperlinkPosition(window, WRect{11, 21, 209, 59}, text, 0), (WRect{10, 20, 92, 38}));
}

TEST(HyperLinkRules, OpenCommandKeepsTheUrlOneArgument) {
  // The blank, quotes and semicolons would split or end the argument if the address were pasted
  // into a command line; it has to come out unchanged as the last argument.
  const std::string url = "http://example.org/a b\";rm -rf ~;\"";
  EXPECT_EQ(BuildOpenCommand("\"/opt/web browser/browser\" -osint -url \"%1\"", url),
            (std::vector<std::string>{"/opt/web browser/browser", "-osint", "-url", url}));
  // The option after the placeholder is dropped, and a template with no placeholder gets the
  // address at its end.
  EXPECT_EQ(BuildOpenCommand("browser %1 --new-tab", url), (std::vector<std::string>{"browser", url}));
  EXPECT_EQ(BuildOpenCommand("browser", url), (std::vector<std::string>{"browser", url}));
  // Only the placeholder is there, so no program remains and the list must be empty.
  EXPECT_TRUE(BuildOpenCommand("  \"%1\"", url).empty());
  // In the last word, two backslashes give one and the quote after them opens a quoted part, so "g
  // h" joins the f. In d\"e the quote is escaped and stays in the word.
  EXPECT_EQ(SplitCommandLine(R"(a "b c" d\"e f\\"g h")"), (std::vector<std::string>{"a", "b c", "d\"e", "f\\g h"}));
}

// The 0x4 row expects no flags at all: that bit turns wrapping off and sets nothing in its place.
// The 0xC000 row sets both ellipsis styles at once.
TEST(TransparentStatic, StyleBitsSelectDrawingFlags) {
  struct Case {
    DWORD style;
    UINT flags;
  } cases[] = {
      {0, DT_WORDBREAK},
      {SS_CENTER, DT_CENTER | DT_WORDBREAK},
      {SS_RIGHT, DT_RIGHT | DT_WORDBREAK},
      {SS_CENTERIMAGE, DT_VCENTER | DT_SINGLELINE},
      {SS_NOPREFIX, DT_NOPREFIX | DT_WORDBREAK},
      {SS_ENDELLIPSIS, DT_WORD_ELLIPSIS | DT_END_ELLIPSIS},
      {SS_PATHELLIPSIS, DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS},
      {0xC000, DT_WORD_ELLIPSIS | DT_END_ELLIPSIS | DT_PATH_ELLIPSIS},
      {0x4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TransparentStaticDrawFlags(c.style), c.flags) << std::hex << c.style;

  VmTransparentStatic label("First sync");
  EXPECT_FALSE(label.HasTextColor());
  label.SetTextColor(RGB(200, 0, 0));
  // The second call must overwrite the colour the first one stored.
  label.SetTextColor(RGB(0, 128, 0));
  EXPECT_EQ(label.GetTextColor(), RGB(0, 128, 0));
}

namespace {
// Scripted shell and message boxes; the machine hive in a temporary folder.
class HyperLinkWidget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    // The last argument replaces a value inherited from the environment. It has to be set before
    // the test touches the registry.
    setenv("PAIRWELL_MACHINE_HIVE", (m_dir.path() + "/machine.reg").toUtf8().constData(), 1);
    // The handlers capture this fixture, so TearDown must put the old ones back before it is
    // destroyed. m_shellSucceeds is read at each call, which lets a test switch the outcome after
    // SetUp.
    m_oldShell = Platform::SetShellOpenHandler([this](const std::string& op, const std::string& file,
                                                      const std::string& params) {
      m_opened.push_back({op, file, params});
      return m_shellSucceeds;
    });
    m_oldBox = Platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string& caption, UINT type) {
      m_boxes.push_back({text, caption});
      m_boxType = type;
      return IDOK;
    });
  }
  void TearDown() override {
    Platform::SetShellOpenHandler(m_oldShell);
    Platform::SetMessageBoxHandler(m_oldBox);
    unsetenv("PAIRWELL_MACHINE_HIVE");
  }
  // Writes the unnamed default value of a key, which is the one GotoURL reads. The size counts the
  // terminating zero.
  static void SetDefault(const std::string& sub, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
  }

  // A new fixture is built for each test, so each starts with an empty folder.
  QTemporaryDir m_dir;
  bool m_shellSucceeds = true;
  std::vector<std::vector<std::string>> m_opened;
  std::vector<std::pair<std::string, std::string>> m_boxes;
  UINT m_boxType = 0;
  Platform::ShellOpenHandler m_oldShell;
  Platform::MessageBoxHandler m_oldBox;
};
}  // namespace

TEST_F(HyperLinkWidget, SubclassingFixesUrlTextAndSize) {
  QWidget dialog;
  VmHyperLink link("example.org/help", &dialog);
  // The link text has no scheme, so SubclassWindow has to replace this address with one made from
  // the text.
  link.SetURL("http://set-before/");
  link.setGeometry(10, 10, 300, 40);
  link.SubclassWindow();
  EXPECT_EQ(link.GetURL(), "http://example.org/help");
  EXPECT_EQ(link.GetLinkText(), "example.org/help");
  EXPECT_TRUE(link.font().underline());
  EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);
  QFontMetrics fm(link.font());
  // As wide as the text, with the fraction of a pixel that keeps the word
  // wrapping of the paint from breaking it.
  auto fits = [&](const VmHyperLink& l, const QString& text) {
    // TextExtent rounds the exact width up and adds one, while this metric rounds to the nearest
    // pixel. An advance of 80.3 is 80 here and 82 there, hence the tolerance of 2.
    const int advance = fm.horizontalAdvance(text);
    return l.width() >= advance && l.width() <= advance + 2 &&
           fm.boundingRect(QRect(0, 0, l.width(), 1000), Qt::TextWordWrap, text).height() <= l.height();
  };
  // With no alignment style the top left corner stays where it was while the size shrinks.
  EXPECT_EQ(link.pos(), QPoint(10, 10));
  EXPECT_TRUE(fits(link, "example.org/help")) << link.width() << "x" << link.height();
  EXPECT_EQ(link.height(), fm.height());
  VmHyperLink words("Learn more about first synchronization settings...", &dialog);
  words.SubclassWindow();
  EXPECT_TRUE(fits(words, "Learn more about first synchronization settings...")) << words.width();

  // With no text the control is measured by its address, yet the drawn text stays empty until
  // SetLinkText supplies one.
  VmHyperLink empty(&dialog);
  empty.SetURL("http://example.org/manual");
  empty.SubclassWindow();
  EXPECT_EQ(empty.GetWindowText(), "http://example.org/manual");
  EXPECT_EQ(empty.GetLinkText(), "");
  EXPECT_TRUE(fits(empty, "http://example.org/manual")) << empty.width();
  empty.SetLinkText("User's Manual");
  EXPECT_EQ(empty.GetLinkText(), "User's Manual");
}

TEST_F(HyperLinkWidget, TooltipAndColours) {
  VmHyperLink link("Learn more...", nullptr);
  link.SubclassWindow();
  // Set after subclassing, so the address made from "Learn more..." is replaced. An empty tooltip
  // must fall back to the address.
  link.SetURL("http://example.org/kb/1", "");
  EXPECT_EQ(link.toolTip(), "http://example.org/kb/1");
  link.SetURL("http://example.org/kb/2", "Read the article");
  EXPECT_TRUE(link.HasToolTip());
  EXPECT_EQ(link.toolTip(), "Read the article");

  EXPECT_EQ(link.GetLinkColour(), RGB(0, 66, 255));
  EXPECT_EQ(link.GetHoverColour(), RGB(178, 32, 38));
  // No hover colour is passed, so the palette's highlight colour is expected.
  link.SetColours(RGB(1, 2, 3), RGB(4, 5, 6));
  QColor hl = QApplication::palette().color(QPalette::Highlight);
  EXPECT_EQ(link.GetHoverColour(), RGB(hl.red(), hl.green(), hl.blue()));
  EXPECT_EQ(link.CurrentTextColour(), RGB(1, 2, 3));
  link.SetVisited(true);
  EXPECT_EQ(link.CurrentTextColour(), RGB(4, 5, 6));
}

TEST_F(HyperLinkWidget, HoverWithUnderlineOnlyWhileOver) {
  VmHyperLink link("Program's Website", nullptr);
  link.resize(200, 20);
  link.SubclassWindow();
  // Has to follow SubclassWindow, which ends by setting mode 1.
  link.SetUnderline(-1);
  EXPECT_FALSE(link.font().underline());
  link.OnMouseMove();
  EXPECT_TRUE(link.IsOverLink());
  EXPECT_TRUE(link.font().underline());
  // The hover colour must win over the link colour as long as the pointer is over the control.
  EXPECT_EQ(link.CurrentTextColour(), link.GetHoverColour());
  link.OnHoverTimer(QPoint(2, 2));  // still inside
  EXPECT_TRUE(link.IsOverLink());
  link.OnHoverTimer(QPoint(-3, 50));
  EXPECT_FALSE(link.IsOverLink());
  EXPECT_FALSE(link.font().underline());
  EXPECT_EQ(link.CurrentTextColour(), link.GetLinkColour());

  // In mode 1 the end of the hover must leave the underline on.
  link.SetUnderline(1);
  link.OnMouseMove();
  link.OnHoverTimer(QPoint(-1, -1));
  EXPECT_TRUE(link.font().underline());
}

TEST_F(HyperLinkWidget, ClickOpensThroughTheShellAndMarksVisited) {
  VmHyperLink link("https://example.org/manual", nullptr);
  link.SubclassWindow();
  // The handler is called directly, so the link need not be shown or receive real mouse events.
  link.OnClicked();
  ASSERT_EQ(m_opened.size(), 1u);
  EXPECT_EQ(m_opened[0][0], "open");
  EXPECT_EQ(m_opened[0][1], "https://example.org/manual");
  // The link counts as visited only when the open reported success.
  EXPECT_TRUE(link.GetVisited());
  EXPECT_TRUE(m_boxes.empty());
}

TEST_F(HyperLinkWidget, FailedOpenShowsTheReason) {
  // The hive is empty, so the fallback finds no .htm entry and the shell's own code reaches the
  // message. The text expected below is the one for code 2.
  m_shellSucceeds = false;
  VmHyperLink link("https://example.org/manual", nullptr);
  link.SubclassWindow();
  link.OnClicked();
  EXPECT_FALSE(link.GetVisited());
  ASSERT_EQ(m_boxes.size(), 1u);
  // The address is in the message, to be opened by hand.
  EXPECT_EQ(m_boxes[0].first,
            "Unable to open hyperlink:\n\nThe specified file was not found.\n\nOpen this address in a web "
            "browser:\nhttps://example.org/manual");
  // The caption is the application's display name, so it must be set before the test runs.
  EXPECT_EQ(m_boxes[0].second, "Velmora Pairwell");
  // The mask keeps only the icon bits and leaves out the button choice.
  EXPECT_EQ(m_boxType & 0xF0, static_cast<UINT>(MB_ICONEXCLAMATION));

  link.ReportError(26);
  // Only the latest box is compared, because the one from the click is still in the list.
  EXPECT_EQ(m_boxes.back().first,
            "Unable to open hyperlink:\n\nA sharing violation occurred. \n\nOpen this address in a web "
            "browser:\nhttps://example.org/manual");
}

TEST_F(HyperLinkWidget, FallsBackToTheRegisteredBrowserAsAnArgumentVector) {
  m_shellSucceeds = false;
  VmHyperLink link(nullptr);
  EXPECT_EQ(link.GotoURL("http://example.org/", SW_SHOW), 2);  // nothing registered: the shell's result
  // Two entries are needed: .htm names the file type, and the type's own key holds the command.
  SetDefault(".htm", "pwtest.html");
  SetDefault("pwtest.html\\shell\\open\\command", "\"/bin/true\" --url \"%1\"");
  // /bin/true exits at once, but a successful start is all that counts, so the result is 33.
  EXPECT_EQ(link.GotoURL("http://example.org/", SW_SHOW), 33);
  // This overwrites the command above. The program cannot be started, so the result must be in the
  // failure range; the exact code is left open.
  SetDefault("pwtest.html\\shell\\open\\command", "\"/nonexistent/browser\" \"%1\"");
  EXPECT_LE(link.GotoURL("http://example.org/", SW_SHOW), 32);
}
