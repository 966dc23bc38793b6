// The player list: a report-style list whose rows are objects. Each row holds a reference-
// counted item (CItem) that answers its own text per column and its own image whenever the
// view asks, through a model; CListCtrlEx adds batched updates, an empty-list text and the
// wizard's player item with its icon table.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QTreeView>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/object.h"
#include "wizard/player_record.h"

namespace ostak::wizard {

class CListItemEx;
class CListCtrlEx;

// Row item base. Reference-counted; the row wrapper holds one reference.
class CItem : public RefCounted {
 public:
  virtual QString GetText(int /*column*/) { return {}; }
  virtual int GetParam(int /*argument*/) { return -1; }
  virtual int GetImageIndex() { return 0; }
  virtual int GetSelectedImageIndex() { return GetImageIndex(); }
  // Asks the row that shows this item to show it again.
  void Refresh();
  void Refresh(int row_hint);
  virtual int GetState() { return 0; }
  virtual int GetStateMask() { return 0; }
  virtual void Notify(int /*code*/, int /*a*/, int /*b*/, int /*c*/) {}
  virtual QString GetToolTipText() { return {}; }
  virtual bool Query() { return false; }
  // Asks the row to start editing the item's label.
  void EditLabel();

  CListItemEx* Row() const { return row_; }

 private:
  friend class CListItemEx;
  CListItemEx* row_ = nullptr;
};

// One per row: the item reference, an image-index offset and the owning list.
class CListItemEx {
 public:
  CListItemEx(CListCtrlEx* list, RefPtr<CItem> item);
  ~CListItemEx();
  CListItemEx(const CListItemEx&) = delete;
  CListItemEx& operator=(const CListItemEx&) = delete;

  CItem* Item() const { return item_.get(); }
  int Image() const { return item_->GetImageIndex() + offset_; }
  int SelectedImage() const { return item_->GetSelectedImageIndex() + offset_; }
  int State() const { return item_->GetState(); }
  int StateMask() const { return item_->GetStateMask(); }
  void PassNotification(int code, int a, int b, int c) { item_->Notify(code, a, b, c); }

  // The item's ways back to its row.
  void RefreshRow();
  void RefreshRow(int row_hint);
  void DeleteRow();
  int Offset() const { return offset_; }
  void SetOffset(int offset) { offset_ = offset; }
  void StartLabelEdit();
  void MakeVisible();

 private:
  RefPtr<CItem> item_;
  int offset_ = 0;
  CListCtrlEx* list_;
};

// The image list: icons of one size cut from a strip, a mask colour made transparent.
struct ImageList {
  int image_size = 0;
  int color_depth = 0;
  std::vector<QIcon> images;
  bool empty() const { return images.empty(); }
};

// Builds an image list from a bitmap strip: below 16 bits per pixel the low-colour bitmap is
// taken (the first on displays above 7 bits, else the second). `display_depth` 0 asks the
// primary screen. An unknown bitmap gives an empty list.
ImageList CreateImageListFromBitmap(int bitmap_hi, int bitmap_lo1, int bitmap_lo2, int image_size, QRgb mask_color,
                                    int display_depth = 0);

class CListModel;

// View styles and their commands.
enum ListViewStyle : int { kLvsIcon = 0, kLvsReport = 1, kLvsSmallIcon = 2, kLvsList = 3 };
enum ListViewCommand : int {
  kCmdViewSmallIcons = 59408,
  kCmdViewLargeIcons = 59409,
  kCmdViewList = 59410,
  kCmdViewDetails = 59411,
};

class CListCtrlEx : public QTreeView {
 public:
  explicit CListCtrlEx(QWidget* parent = nullptr);
  ~CListCtrlEx() override;

  void InsertColumn(int column, const QString& heading, int width_px);
  void SetImageList(ImageList images);
  const ImageList& Images() const { return images_; }

  int AddItem(RefPtr<CItem> item);
  int InsertItem(RefPtr<CItem> item, int index);
  // When updating: records the deletion and answers 1. Otherwise deletes the item's row and
  // answers 1, or 0 when no row holds it.
  int DeleteItem(CItem* item);
  void DeleteAllItems();
  int GetItemCount() const;
  CItem* ItemAt(int row) const;
  // The item of the first selected row with a reference added, or null.
  RefPtr<CItem> GetSelectedItem() const;
  int GetSelectedCount() const;
  void SelectRow(int row, bool select = true);

  void BeginUpdate();
  void EndUpdate();
  bool IsUpdating() const { return update_depth_ > 0; }

  void SetEmptyText(const QString& text);
  const QString& EmptyText() const { return empty_text_; }
  // True when the list paints its empty text instead of rows.
  bool ShowsEmptyText() const { return !empty_text_.isEmpty() && GetItemCount() == 0; }
  // Where the empty text's lines are drawn in the viewport (wrapped between words); empty
  // without a text. Whole when it lies inside viewport()->rect().
  QRect EmptyTextBounds() const;

  // View commands 59408..59411 and their user-interface state.
  bool OnViewCommand(int command);
  struct CommandState {
    bool enabled = false;
    bool radio = false;
  };
  CommandState ViewCommandState(int command) const;
  int ViewStyle() const { return view_style_; }

  // Row notifications for the owning page.
  std::function<void()> on_item_changed;
  std::function<void()> on_double_click;

  // Called by the row wrappers.
  void RefreshWrapper(CListItemEx* wrapper, int row_hint = -1);
  int FindRow(const CListItemEx* wrapper) const;

  // How many times the pending changes were applied (one repaint each).
  int FlushCountForTesting() const { return flush_count_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void FlushPending();
  void DrawEmptyText();
  QFont EmptyTextFont() const;
  bool RemoveRow(int row);

  CListModel* model_;
  ImageList images_;
  int update_depth_ = 0;
  std::map<const CListItemEx*, int> pending_;  // 1 refresh, 2 delete
  QString empty_text_;
  int view_style_ = kLvsReport;
  int flush_count_ = 0;
};

// The wizard's row: one found player.
class PlayerListItem : public CItem {
 public:
  static RefPtr<CItem> Create(const PlayerRecord& record);
  explicit PlayerListItem(const PlayerRecord& record) : record_(record) {}
  QString GetText(int column) override;
  int GetImageIndex() override;
  const PlayerRecord& Record() const { return record_; }

 private:
  PlayerRecord record_;
};

// The icon of a product id in the player icon strip (0 for an unknown id).
int PlayerImageIndex(int32_t product_id);

}  // namespace ostak::wizard
