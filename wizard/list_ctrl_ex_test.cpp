// Tests of the player list: rows ask their items, batched updates, the empty-list text, the
// icon table and the image list.
#include "wizard/list_ctrl_ex.h"

#include <gtest/gtest.h>

#include <vector>

#include "wizard/artwork.h"
#include "wizard/test_fakes.h"

namespace ostak::wizard {
namespace {

// Exercises CListCtrlEx without a sheet or a worker and reads cells back through its Qt model, as
// a view would. TextItem supplies a row whose text can change after insertion, which tells a list
// that asks its items from one that copies them. Ownership shows in the reference counts: the
// test's own RefPtr is one reference and a row holding the item adds another. The last tests check
// the product id to icon index table and the bitmap strip cut into the image list those indexes
// point into.
class TextItem : public CItem {
 public:
  explicit TextItem(QString text) : text_(std::move(text)) {}
  QString GetText(int column) override { return column == 0 ? text_ : QString(); }
  void SetText(QString text) { text_ = std::move(text); }

 private:
  QString text_;
};

QString Cell(const CListCtrlEx& list, int row, int column = 0) {
  return list.model()->data(list.model()->index(row, column), Qt::DisplayRole).toString();
}

TEST(CListCtrlEx, RowsAskTheirItemsAndReleaseThemWhenDeleted) {
  CListCtrlEx list;
  list.InsertColumn(0, "Player", 300);
  list.InsertColumn(1, "Current Version", 121);
  RefPtr<CItem> a(new TextItem("a"));
  RefPtr<CItem> b(new TextItem("b"));
  EXPECT_EQ(list.AddItem(a), 0);
  // Inserting at 0 pushes "a" down to row 1; the answer is the index the new row got.
  EXPECT_EQ(list.InsertItem(b, 0), 0);
  EXPECT_EQ(Cell(list, 0), "b");
  EXPECT_EQ(Cell(list, 1), "a");
  EXPECT_EQ(a->RefCountForTesting(), 2);
  static_cast<TextItem*>(a.get())->SetText("a2");
  EXPECT_EQ(Cell(list, 1), "a2");  // asked again, not copied
  // The answer is the number of rows removed, so a second call for the same item gives 0 and
  // leaves the list as it was.
  EXPECT_EQ(list.DeleteItem(a.get()), 1);
  EXPECT_EQ(a->RefCountForTesting(), 1);
  EXPECT_EQ(list.DeleteItem(a.get()), 0);  // no row holds it any more
  list.DeleteAllItems();
  EXPECT_EQ(b->RefCountForTesting(), 1);
}

TEST(CListCtrlEx, EmptyTextShowsOnlyWithoutRows) {
  CListCtrlEx list;
  list.InsertColumn(0, "Player", 300);
  EXPECT_FALSE(list.ShowsEmptyText());  // no text set
  list.SetEmptyText("No players could be found.");
  list.resize(300, 120);
  EXPECT_TRUE(list.ShowsEmptyText());
  // The text is painted: the viewport is no longer one plain colour.
  QImage painted = list.viewport()->grab().toImage();
  bool has_ink = false;
  // The sample comes from the second row from the bottom, clear of the text, and serves as
  // background; a differing pixel in the top 40 rows counts as ink.
  QRgb bg = painted.pixel(1, painted.height() - 2);
  for (int y = 0; y < 40 && !has_ink; ++y)
    for (int x = 0; x < painted.width(); ++x)
      if (painted.pixel(x, y) != bg) has_ink = true;
  EXPECT_TRUE(has_ink);

  RefPtr<CItem> item(new TextItem("x17"));
  list.AddItem(item);
  EXPECT_FALSE(list.ShowsEmptyText());
  list.DeleteItem(item.get());
  EXPECT_TRUE(list.ShowsEmptyText());
}

TEST(CListCtrlEx, ALongEmptyTextWrapsWithinTheList) {
  // A message wider than the list is painted on several centred lines, all inside the list:
  // ink on more than one band of rows, none outside the bounds the list reports, and none in
  // the side margins.
  CListCtrlEx list;
  list.InsertColumn(0, "Player", 200);
  list.resize(240, 160);
  list.SetEmptyText(
      "You do not have administrator rights. You need to be logged on as a user with administrator privileges in "
      "order to continue.");
  list.show();
  const QImage painted = list.viewport()->grab().toImage();
  const QRect client = list.viewport()->rect();
  const QRect bounds = list.EmptyTextBounds();
  // The loops below compare image pixels with widget rectangles, which has a meaning only while
  // both have the same size.
  ASSERT_EQ(painted.size(), client.size());
  ASSERT_TRUE(client.contains(bounds));
  EXPECT_GE(bounds.height(), 3 * QFontMetrics(list.font()).height());  // three lines at least, at this width
  const QRgb bg = painted.pixel(1, painted.height() - 2);
  std::vector<bool> inked_row(static_cast<size_t>(painted.height()), false);
  int outside = 0;
  for (int y = 0; y < painted.height(); ++y)
    for (int x = 0; x < painted.width(); ++x) {
      if (painted.pixel(x, y) == bg) continue;
      inked_row[static_cast<size_t>(y)] = true;
      // One pixel of tolerance on each side admits glyph edges that spill just over the reported
      // rectangle.
      if (!bounds.adjusted(-1, -1, 1, 1).contains(x, y)) ++outside;
    }
  EXPECT_EQ(outside, 0);
  int bands = 0;
  // A band starts at an inked row whose upper neighbour is blank: ink in rows 10 to 20 and 25 to
  // 35 makes two bands. Text lines must therefore have a blank row between them to be counted
  // apart.
  for (size_t y = 0; y < inked_row.size(); ++y)
    if (inked_row[y] && (y == 0 || !inked_row[y - 1])) ++bands;
  EXPECT_GE(bands, 3);
}

TEST(CListCtrlEx, UpdatesBetweenBeginAndEndApplyTogether) {
  CListCtrlEx list;
  list.InsertColumn(0, "Player", 300);
  RefPtr<CItem> a(new TextItem("a")), b(new TextItem("b")), c(new TextItem("c"));
  list.AddItem(a);
  list.AddItem(b);
  list.AddItem(c);
  list.BeginUpdate();
  list.BeginUpdate();  // nested
  // Inside a batch the answer still tells how many rows will go, although the row itself stays
  // until the outermost EndUpdate.
  EXPECT_EQ(list.DeleteItem(a.get()), 1);
  EXPECT_EQ(list.DeleteItem(c.get()), 1);
  static_cast<TextItem*>(b.get())->SetText("b2");
  b->Refresh();
  list.EndUpdate();
  EXPECT_EQ(list.GetItemCount(), 3);  // nothing applied yet
  EXPECT_EQ(list.FlushCountForTesting(), 0);
  list.EndUpdate();
  // Two deletions and a refresh cost one flush, made when the second EndUpdate balances the first
  // BeginUpdate.
  EXPECT_EQ(list.FlushCountForTesting(), 1);
  ASSERT_EQ(list.GetItemCount(), 1);
  EXPECT_EQ(Cell(list, 0), "b2");
  EXPECT_EQ(a->RefCountForTesting(), 1);
  EXPECT_EQ(c->RefCountForTesting(), 1);
}

TEST(CListCtrlEx, SelectedItemAndViewCommands) {
  CListCtrlEx list;
  list.InsertColumn(0, "Player", 300);
  EXPECT_EQ(list.GetSelectedItem(), nullptr);
  RefPtr<CItem> a(new TextItem("a")), b(new TextItem("b"));
  list.AddItem(a);
  list.AddItem(b);
  EXPECT_EQ(list.GetSelectedItem(), nullptr);
  int changes = 0;
  list.on_item_changed = [&] { ++changes; };
  list.SelectRow(1);
  EXPECT_GT(changes, 0);
  RefPtr<CItem> selected = list.GetSelectedItem();
  EXPECT_EQ(selected.get(), b.get());
  EXPECT_EQ(b->RefCountForTesting(), 3);  // ours, the row's and the answer's
  list.SelectRow(0);
  // SelectRow adds to the selection: row 1 is still selected after row 0 joins it.
  EXPECT_EQ(list.GetSelectedCount(), 2);
  // Row order decides, not the order of selecting: row 1 was picked first, yet row 0 answers.
  EXPECT_EQ(list.GetSelectedItem().get(), a.get());  // the first selected row

  EXPECT_TRUE(list.ViewCommandState(kCmdViewDetails).radio);
  EXPECT_TRUE(list.OnViewCommand(kCmdViewList));
  EXPECT_EQ(list.ViewStyle(), kLvsList);
  EXPECT_TRUE(list.ViewCommandState(kCmdViewList).radio);
  EXPECT_TRUE(list.ViewCommandState(kCmdViewDetails).enabled);
  EXPECT_FALSE(list.ViewCommandState(kCmdViewDetails).radio);
  EXPECT_FALSE(list.OnViewCommand(12345));
}

TEST(PlayerListItem, TextAndIconsByProductId) {
  struct Case {
    int32_t product_id;
    int image;
  } cases[] = {{0x7100, 33}, {0x7101, 34}, {0x5210, 16}, {0x5211, 16}, {0x4021, 36},
               {0x503D, 13}, {0x5801, 11}, {0x5224, 31}, {0x1234, 0},  {0, 0}};
  // Ids the table does not know, here 0x1234 and 0, fall back to image 0, while 0x5210 and 0x5211
  // share image 16.
  for (const Case& c : cases) EXPECT_EQ(PlayerImageIndex(c.product_id), c.image) << std::hex << c.product_id;

  PlayerRecord record;
  record.name = "x17";
  record.firmware_version = "1.02";
  record.product_id = 0x7100;
  RefPtr<CItem> item = PlayerListItem::Create(record);
  EXPECT_EQ(item->GetText(0), "x17");
  EXPECT_EQ(item->GetText(1), "1.02");
  EXPECT_EQ(item->GetText(2), "");
  EXPECT_EQ(item->GetImageIndex(), 33);

  CListCtrlEx list;
  list.InsertColumn(0, "Player", 300);
  list.SetImageList(CreateImageListFromBitmap(kBitmapIcons24, kBitmapIcons4, kBitmapIcons4, 16, kIconMaskColor));
  list.AddItem(item);
  // Index 33 from the item has to lie within the strip's 37 icons for the list to find a picture
  // for the row.
  QVariant icon = list.model()->data(list.model()->index(0, 0), Qt::DecorationRole);
  EXPECT_FALSE(icon.value<QIcon>().isNull());
}

TEST(ImageList, StripsCutIntoIconsWithMaskColourTransparent) {
  for (int depth : {32, 24, 16, 8, 4}) {
    ImageList images =
        CreateImageListFromBitmap(kBitmapIcons24, kBitmapIcons4, kBitmapIcons4, 16, kIconMaskColor, depth);
    // The strip is 592 pixels wide, and 592 / 16 gives 37 icons. PlayerImageIndex relies on that
    // count, its highest index here being 36.
    ASSERT_EQ(images.images.size(), 37u) << depth;
    EXPECT_EQ(images.image_size, 16);
    QImage first = images.images[0].pixmap(16, 16).toImage();
    EXPECT_EQ(qAlpha(first.pixel(0, 0)), 0) << depth;    // corner: transparent
    EXPECT_EQ(qAlpha(first.pixel(8, 8)), 255) << depth;  // body: opaque
  }
  EXPECT_EQ(CreateImageListFromBitmap(kBitmapIcons24, kBitmapIcons4, kBitmapIcons4, 16, kIconMaskColor, 24).color_depth,
            24);
  EXPECT_EQ(CreateImageListFromBitmap(kBitmapIcons24, kBitmapIcons4, kBitmapIcons4, 16, kIconMaskColor, 4).color_depth,
            4);
  // Unknown bitmap ids give an empty image list, which callers can test for with empty().
  EXPECT_TRUE(CreateImageListFromBitmap(1, 2, 3, 16, kIconMaskColor, 24).empty());
  QImage lo = LoadBitmapResource(kBitmapIcons4);
  // The 4-bit picture is held with 8-bit indexes, so its depth shows in the colour table of at
  // most 16 entries and not in the format.
  EXPECT_EQ(lo.format(), QImage::Format_Indexed8);
  EXPECT_LE(lo.colorCount(), 16);
  EXPECT_EQ(lo.size(), QSize(592, 16));
}

}  // namespace
}  // namespace ostak::wizard
