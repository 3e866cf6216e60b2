// Self-sorting list, tooltips with descriptions, panels, fitted statics and
// the command frame.
#include <gtest/gtest.h>

#include <QWidget>

#include "BCGPListCtrlEx.h"
#include "BCGPStaticEx.h"
#include "CustomToolTipCtrl.h"
#include "DescriptionPanel.h"
#include "DialogCmdFrame.h"
#include "UiTypes.h"

using namespace UI;

namespace {
// Rows kept in a vector; each row carries an identity so swaps can be traced.
struct VectorRows : IListRows {
  // The id is the row's place when the list was built, so it tells rows with equal texts apart
  // after a sort.
  struct Row {
    std::vector<std::string> cells;
    int id;
  };
  std::vector<Row> rows;
  // Counts calls to SwapRows, even one that swaps a row with itself, so a count of 0 means the
  // sort never asked for an exchange.
  int swaps = 0;
  int ColumnCount() const override { return 2; }
  int RowCount() const override { return static_cast<int>(rows.size()); }
  // Neither index is checked here, so a caller has to keep both inside RowCount and ColumnCount.
  std::string Text(int r, int c) const override { return rows[r].cells[c]; }
  void SwapRows(int a, int b) override {
    std::swap(rows[a], rows[b]);
    ++swaps;
  }
  std::vector<std::string> Column0() const {
    std::vector<std::string> v;
    for (auto& r : rows) v.push_back(r.cells[0]);
    return v;
  }
  static VectorRows Of(std::initializer_list<const char*> texts) {
    VectorRows v;
    int id = 0;
    // The second cell is derived from the first, "delta" giving "xdelta", so a test can tell from
    // the cells alone whether a row stayed whole.
    for (const char* t : texts) v.rows.push_back({{t, std::string("x") + t}, id++});
    return v;
  }
};
}  // namespace

TEST(ListSort, OrdersBytewiseInEitherDirection) {
  VectorRows v = VectorRows::Of({"delta", "Alpha", "charlie", "bravo", "alpha", "Zulu"});
  // The range 0 to -1 takes in the whole list: all six rows are expected in order.
  EXPECT_TRUE(SortListRows(v, 0, true, 0, -1));
  // Bytes decide, not the alphabet: capitals have lower codes than small letters, so "Zulu" comes
  // before "alpha".
  EXPECT_EQ(v.Column0(), (std::vector<std::string>{"Alpha", "Zulu", "alpha", "bravo", "charlie", "delta"}));
  EXPECT_TRUE(SortListRows(v, 0, false, 0, -1));
  EXPECT_EQ(v.Column0(), (std::vector<std::string>{"delta", "charlie", "bravo", "alpha", "Zulu", "Alpha"}));
  // Whole rows travel: the second column stays with its first.
  for (auto& r : v.rows) EXPECT_EQ(r.cells[1], "x" + r.cells[0]);

  // A larger shuffled list ends ordered.
  VectorRows big;
  // 7919 leaves 919 modulo 1000, which shares no factor with 1000, so the 200 numbers all differ:
  // 0, 919, 838, 757 and so on. They are sorted as text without padding, which puts "10" before
  // "9".
  for (int i = 0; i < 200; ++i) big.rows.push_back({{std::to_string((i * 7919) % 1000), ""}, i});
  EXPECT_TRUE(SortListRows(big, 0, true, 0, -1));
  for (int i = 1; i < 200; ++i) EXPECT_LE(big.rows[i - 1].cells[0], big.rows[i].cells[0]);
}

TEST(ListSort, NothingToSortAndEqualTexts) {
  VectorRows one = VectorRows::Of({"only"});
  EXPECT_FALSE(SortListRows(one, 0, true, 0, -1));
  VectorRows empty;
  EXPECT_FALSE(SortListRows(empty, 0, true, 0, -1));
  VectorRows v = VectorRows::Of({"b", "a"});
  // VectorRows has columns 0 and 1. Column 2 must be refused before Text is called, since Text
  // would read past the cells.
  EXPECT_FALSE(SortListRows(v, 2, true, 0, -1));  // no such column
  EXPECT_EQ(v.swaps, 0);

  VectorRows same = VectorRows::Of({"x", "x", "x", "x", "x"});
  // True means that there were rows to sort, not that any moved: equal texts cause no swap and the
  // ids stay 0 to 4.
  EXPECT_TRUE(SortListRows(same, 0, true, 0, -1));
  EXPECT_EQ(same.swaps, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(same.rows[i].id, i);
}

TEST(ListCtrl, HeaderClickSortsByFirstColumnAndFlipsDirection) {
  CBCGPListCtrlEx list;
  list.InsertColumn(0, "Name");
  list.InsertColumn(1, "Kind");
  const char* names[] = {"beta", "alpha", "gamma"};
  for (int i = 0; i < 3; ++i) {
    // Image i and data 100 + i mark each row, so "alpha" carries image 1 and data 101 wherever it
    // goes.
    int row = list.InsertItem(i, names[i], i);
    list.SetItemText(row, 1, std::string("kind-") + names[i]);
    list.SetItemData(row, 100 + i);
  }
  // Selected before the sort, because the selection has to follow the row and not the position.
  list.SetItemSelected(1, true);  // "alpha"
  int notified = 0;
  QObject::connect(&list, &CBCGPListCtrlEx::ColumnClickNotify, [&](int) { ++notified; });

  EXPECT_TRUE(list.OnColumnClick(1));  // any column: sorts by the first, descending first
  EXPECT_FALSE(list.IsAscending());
  EXPECT_EQ(list.GetItemText(0, 0), "gamma");
  // The order is now gamma, beta, alpha. The former row 1 is row 2 and has brought its second
  // text, data, image and selection along.
  EXPECT_EQ(list.GetItemText(2, 0), "alpha");
  EXPECT_EQ(list.GetItemText(2, 1), "kind-alpha");
  EXPECT_EQ(list.GetItemData(2), 101u);
  EXPECT_EQ(list.GetItemImage(2), 1);
  EXPECT_TRUE(list.IsItemSelected(2));
  EXPECT_FALSE(list.IsItemSelected(1));

  EXPECT_TRUE(list.OnColumnClick(0));
  EXPECT_TRUE(list.IsAscending());
  EXPECT_EQ(list.GetItemText(0, 0), "alpha");
  EXPECT_EQ(list.GetItemData(0), 101u);
  // A click that sorts is used up by the list; neither of the two reached the listener.
  EXPECT_EQ(notified, 0);

  CBCGPListCtrlEx single;
  single.InsertColumn(0, "Name");
  single.InsertItem(0, "lonely");
  std::vector<int> clicks;
  QObject::connect(&single, &CBCGPListCtrlEx::ColumnClickNotify, [&](int column) { clicks.push_back(column); });
  // With a single row nothing is sorted, so the click is passed on with its column number, even
  // though this list has only column 0.
  EXPECT_FALSE(single.OnColumnClick(2));
  EXPECT_EQ(clicks, (std::vector<int>{2}));
}

TEST(CustomToolTip, ShowsTheDescriptionKeptForTheControl) {
  // The dialog owns the three controls and deletes them. The tips are declared later and so go
  // first, while the controls still exist.
  QWidget dialog;
  auto* port = new QWidget(&dialog);
  auto* autosync = new QWidget(&dialog);
  auto* other = new QWidget(&dialog);
  SetDlgCtrlID(port, 1040);
  SetDlgCtrlID(autosync, 1041);
  SetDlgCtrlID(other, 1099);
  CCustomToolTipCtrl tips;
  tips.AddToolWithDescription(nullptr, "ignored", "ignored");
  tips.AddToolWithDescription(port, "Listening port", "The TCP port the program listens on.");
  // Adding the same control again replaces its description; the later text is the one expected
  // below.
  tips.AddToolWithDescription(port, "Listening port", "Port <5998> by default.");
  tips.AddToolWithDescription(autosync, "Autosync", "");

  tips.OnShow(port);
  EXPECT_EQ(tips.GetDescription(), "Port <5998> by default.");
  EXPECT_TRUE(tips.GetShownText().contains("<b>Listening port</b>"));
  // The tip is rich text with a bold title, so the description is escaped; otherwise <5998> would
  // be taken for a tag and vanish.
  EXPECT_TRUE(tips.GetShownText().contains("Port &lt;5998&gt; by default."));
  tips.OnShow(autosync);
  // An empty description has to replace the port's text, which would otherwise stay from the
  // previous tip.
  EXPECT_EQ(tips.GetDescription(), "");
  tips.OnShow(other);  // not a tool at all
  EXPECT_EQ(tips.GetDescription(), "");
}

TEST(Panels, DescriptionPanelAndFittedStatic) {
  CDescriptionPanel panel(214);
  EXPECT_EQ(panel.size(), QSize(250, 130));
  // The text keeps 20 pixels from each edge: 250 - 20 = 230 and 130 - 20 = 110.
  EXPECT_EQ(panel.TextRect(), (WRect{20, 20, 230, 110}));

  CBCGPStaticEx label;
  label.move(7, 9);
  label.FitToText();
  // Measured with the label's own font, so the expected sizes hold whatever font the platform
  // supplies.
  QFontMetrics fm(label.font());
  // An empty text has width 0, which leaves the 5 pixels added to the text width and the height of
  // one line.
  EXPECT_EQ(label.size(), QSize(5, fm.height()));
  EXPECT_EQ(label.pos(), QPoint(7, 9));
  label.setText("Connected");
  label.FitToText();
  EXPECT_EQ(label.width(), fm.horizontalAdvance("Connected") + 5);
}

TEST(DialogCmdFrame, HandsEveryCommandToItsDialog) {
  struct Target : ICommandTarget {
    std::vector<UINT> seen;
    bool OnCmdMsg(UINT id, int) override {
      seen.push_back(id);
      // Only 32803 counts as handled, which lets the test see the answer passed back through the
      // frame.
      return id == 32803;
    }
  } dialog;
  CDialogCmdFrame frame;
  EXPECT_FALSE(frame.isVisible());
  EXPECT_FALSE(frame.OnCmdMsg(32803));  // no target yet
  frame.SetCommandTarget(&dialog);
  EXPECT_TRUE(frame.OnCmdMsg(32803));
  EXPECT_FALSE(frame.OnCmdMsg(32800));
  QAction sync("Sync");
  frame.AddCommand(&sync, 32789);
  sync.trigger();
  // Each command that had a target is recorded in order, the refused 32800 too; the call made
  // before SetCommandTarget left nothing.
  EXPECT_EQ(dialog.seen, (std::vector<UINT>{32803, 32800, 32789}));
}
