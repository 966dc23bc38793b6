// CListCtrlEx over a model that asks each row's item for its text and image.
#include "wizard/list_ctrl_ex.h"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "wizard/artwork.h"

namespace ostak::wizard {

// ---------------------------------------------------------------------------------------
// The model: rows are wrappers; text, image and tool tip come from the items on request.
class CListModel : public QAbstractTableModel {
 public:
  // Runs while the list is still constructing its members, so it may only store the pointer, not
  // call the list.
  explicit CListModel(CListCtrlEx* list) : QAbstractTableModel(list), list_(list) {}
  // The model is a child of the list, so this runs while the list's base classes are torn down,
  // after the members of CListCtrlEx are gone. That works because a wrapper's destructor touches
  // only its item, not the list.
  ~CListModel() override {
    for (CListItemEx* w : rows_) delete w;
  }

  // Rows have no children, so a valid parent answers 0; only the invisible root has rows.
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(headings_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    CListItemEx* w = rows_[static_cast<size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole: return w->Item()->GetText(index.column());
      case Qt::DecorationRole: {
        if (index.column() != 0) return {};
        const ImageList& images = list_->Images();
        // The item's own index plus the wrapper's offset. A result below 0 or past the end of the
        // strip shows no icon: with 10 icons loaded, index 36 gives an empty value.
        int i = w->Image();
        if (i < 0 || i >= static_cast<int>(images.images.size())) return {};
        return images.images[static_cast<size_t>(i)];
      }
      case Qt::ToolTipRole: {
        QString tip = w->Item()->GetToolTipText();
        return tip.isEmpty() ? QVariant() : QVariant(tip);
      }
      default: return {};
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole) return headings_[static_cast<size_t>(section)];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
  }

  void InsertColumn(int column, const QString& heading) {
    column = std::clamp(column, 0, columnCount());
    beginInsertColumns(QModelIndex(), column, column);
    headings_.insert(headings_.begin() + column, heading);
    endInsertColumns();
  }

  // Answers the row really used, since the index is clamped: asking for row 9 in a list of 3
  // inserts at 3.
  int InsertRow(CListItemEx* w, int index) {
    index = std::clamp(index, 0, rowCount());
    beginInsertRows(QModelIndex(), index, index);
    rows_.insert(rows_.begin() + index, w);
    endInsertRows();
    return index;
  }

  // The row must exist; callers check the range. The wrapper is deleted only after endRemoveRows,
  // when the view can no longer reach it through an index.
  void RemoveRow(int row) {
    beginRemoveRows(QModelIndex(), row, row);
    CListItemEx* w = rows_[static_cast<size_t>(row)];
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
    delete w;  // releases its item
  }

  void RemoveAll() {
    if (rows_.empty()) return;
    beginResetModel();
    // The rows are swapped out inside the reset and deleted after it, so views rebuilding on the
    // reset signal see an empty model, not half-deleted wrappers.
    std::vector<CListItemEx*> old;
    old.swap(rows_);
    endResetModel();
    for (CListItemEx* w : old) delete w;
  }

  void RowChanged(int row) { emit dataChanged(index(row, 0), index(row, std::max(0, columnCount() - 1))); }

  CListItemEx* At(int row) const { return row >= 0 && row < rowCount() ? rows_[static_cast<size_t>(row)] : nullptr; }
  // Compares addresses without dereferencing the argument, in time linear in the number of rows,
  // and answers -1 when the wrapper is not in this model.
  int Find(const CListItemEx* w) const {
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i] == w) return static_cast<int>(i);
    return -1;
  }

 private:
  CListCtrlEx* list_;
  std::vector<QString> headings_;
  std::vector<CListItemEx*> rows_;
};

// ---------------------------------------------------------------------------------------
void CItem::Refresh() {
  if (row_) row_->RefreshRow();
}
void CItem::Refresh(int row_hint) {
  if (row_) row_->RefreshRow(row_hint);
}
void CItem::EditLabel() {
  if (row_) row_->StartLabelEdit();
}

// The item must not be null; InsertItem checks that first. The back pointer names the newest
// wrapper, even if the item already had one.
CListItemEx::CListItemEx(CListCtrlEx* list, RefPtr<CItem> item) : item_(std::move(item)), list_(list) {
  item_->row_ = this;
}
CListItemEx::~CListItemEx() {
  // Cleared only if it still points here, so the end of an older wrapper does not cut an item off
  // from a newer one.
  if (item_ && item_->row_ == this) item_->row_ = nullptr;
}
void CListItemEx::RefreshRow() { list_->RefreshWrapper(this); }
void CListItemEx::RefreshRow(int row_hint) { list_->RefreshWrapper(this, row_hint); }
// Outside an update this destroys the wrapper before the call returns, so nothing may use this
// object afterwards.
void CListItemEx::DeleteRow() { list_->DeleteItem(item_.get()); }
void CListItemEx::StartLabelEdit() {
  // Labels are not editable in this program's lists; the request only makes the row current.
  int row = list_->FindRow(this);
  if (row >= 0) list_->setCurrentIndex(list_->model()->index(row, 0));
}
// Scrolls only when no mouse button is down and nothing is selected, so the list does not move
// under a click or away from the user's selection.
void CListItemEx::MakeVisible() {
  if (QGuiApplication::mouseButtons() != Qt::NoButton) return;
  if (list_->GetSelectedCount() > 0) return;
  int row = list_->FindRow(this);
  if (row >= 0) list_->scrollTo(list_->model()->index(row, 0));
}

// ---------------------------------------------------------------------------------------
ImageList CreateImageListFromBitmap(int bitmap_hi, int bitmap_lo1, int bitmap_lo2, int image_size, QRgb mask_color,
                                    int display_depth) {
  if (display_depth <= 0) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, 24 is assumed, which takes the high-colour bitmap.
    display_depth = screen ? screen->depth() : 24;
  }
  int id = bitmap_hi;
  // A depth of 16 or more keeps the first bitmap, 8 takes the second and 4 the third.
  if (display_depth < 16) id = display_depth > 7 ? bitmap_lo1 : bitmap_lo2;
  ImageList list;
  // Leaves before the loop below, which divides by the icon's pixel size.
  if (LoadBitmapResource(id).isNull() || image_size <= 0) return list;
  list.image_size = image_size;
  // Rounds the depth down to a known step; a 30-bit display, for example, is recorded as 24.
  if (display_depth >= 32)
    list.color_depth = 32;
  else if (display_depth >= 24)
    list.color_depth = 24;
  else if (display_depth >= 16)
    list.color_depth = 16;
  else
    list.color_depth = display_depth > 7 ? 8 : 4;
  // Each icon holds the strip drawn for the usual screen scales; the view picks the one of
  // its screen's pixel ratio, so the icons are drawn sharp rather than enlarged.
  for (qreal dpr : {1.0, 1.25, 1.5, 2.0, 3.0}) {
    // Four bytes per pixel with alpha are needed here, because the loop below reads each line as
    // QRgb and writes 0 to make a pixel fully transparent.
    QImage rgb = LoadBitmapResource(id, dpr).convertToFormat(QImage::Format_ARGB32);
    // The mask colour becomes transparent.
    for (int y = 0; y < rgb.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(rgb.scanLine(y));
      for (int x = 0; x < rgb.width(); ++x)
        if ((line[x] & 0xFFFFFFu) == (mask_color & 0xFFFFFFu)) line[x] = 0;
    }
    const int side = PixelsFor(image_size, dpr);
    // Partial icons at the right edge are dropped: with a side of 24, a strip 250 pixels wide
    // gives 10 icons.
    const int count = rgb.width() / side;
    // The first scale that yields icons fixes their number; later scales only add pixmaps to those
    // icons, and any surplus is ignored by the loop below.
    if (list.images.empty()) list.images.resize(static_cast<size_t>(count));
    for (int i = 0; i < count && i < static_cast<int>(list.images.size()); ++i) {
      QPixmap pixmap = QPixmap::fromImage(rgb.copy(i * side, 0, side, side));
      // The ratio comes from the real pixel side, not from dpr, so rounding cannot change the
      // logical size. If 17 at 1.25 were cut at 21 pixels, 21/17 still gives 17, whereas 1.25
      // would give 16.8.
      pixmap.setDevicePixelRatio(static_cast<qreal>(side) / image_size);
      list.images[static_cast<size_t>(i)].addPixmap(pixmap);
    }
  }
  return list;
}

// ---------------------------------------------------------------------------------------
CListCtrlEx::CListCtrlEx(QWidget* parent) : QTreeView(parent), model_(new CListModel(this)) {
  setModel(model_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setIconSize(QSize(16, 16));
  header()->setStretchLastSection(false);
  header()->setSectionsMovable(false);
  header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Connected after setModel, because that call installs the selection model; setting another
  // model later would leave this connection on the old one.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (on_item_changed) on_item_changed();
  });
}

CListCtrlEx::~CListCtrlEx() = default;

void CListCtrlEx::InsertColumn(int column, const QString& heading, int width_px) {
  model_->InsertColumn(column, heading);
  // The section exists only once the model has announced the column, so the width is set second.
  header()->resizeSection(column, width_px);
}

void CListCtrlEx::SetImageList(ImageList images) {
  images_ = std::move(images);
  // An empty image list keeps the former icon size.
  if (images_.image_size > 0) setIconSize(QSize(images_.image_size, images_.image_size));
  viewport()->update();
}

// Insertions are not batched: during an update the row appears at once, and rows waiting to be
// deleted still count towards its position.
int CListCtrlEx::AddItem(RefPtr<CItem> item) { return InsertItem(std::move(item), GetItemCount()); }

// Answers the row used, or -1 for a null item, which is how a failed PlayerListItem::Create ends.
int CListCtrlEx::InsertItem(RefPtr<CItem> item, int index) {
  if (!item) return -1;
  auto* wrapper = new CListItemEx(this, std::move(item));
  int row = model_->InsertRow(wrapper, index);
  // Only state bits that the mask also names count. State 3 with mask 2 leaves 2 and selects the
  // row; with mask 1 it leaves 1 and does not. The base CItem answers 0 for both, so its rows
  // start unselected.
  int state = wrapper->State() & wrapper->StateMask();
  if (state & 2)
    selectionModel()->select(model_->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  if (GetItemCount() == 1) viewport()->update();  // the empty text goes away
  return row;
}

// Rejects a row out of range, including the -1 that FindRow gives for an unknown wrapper.
bool CListCtrlEx::RemoveRow(int row) {
  if (row < 0 || row >= GetItemCount()) return false;
  model_->RemoveRow(row);
  if (GetItemCount() <= 1) viewport()->update();
  return true;
}

// Inside an update the deletion is only noted, replacing any noted refresh, and the row stays
// visible and counted until EndUpdate. Outside one, the wrapper goes at once with its reference,
// so a caller that still needs the item must hold its own.
int CListCtrlEx::DeleteItem(CItem* item) {
  if (!item || !item->Row()) return 0;
  CListItemEx* wrapper = item->Row();
  if (IsUpdating()) {
    pending_[wrapper] = 2;
    return 1;
  }
  return RemoveRow(FindRow(wrapper)) ? 1 : 0;
}

void CListCtrlEx::DeleteAllItems() {
  // The noted changes are keyed by wrapper addresses that are about to be deleted. The nesting
  // depth is left alone, so an open BeginUpdate still needs its EndUpdate.
  pending_.clear();
  model_->RemoveAll();
  viewport()->update();
}

int CListCtrlEx::GetItemCount() const { return model_->rowCount(); }

// The pointer is borrowed: it adds no reference and may dangle once the row is removed.
CItem* CListCtrlEx::ItemAt(int row) const {
  CListItemEx* w = model_->At(row);
  return w ? w->Item() : nullptr;
}

RefPtr<CItem> CListCtrlEx::GetSelectedItem() const {
  for (int row = 0; row < GetItemCount(); ++row)
    if (selectionModel()->isRowSelected(row, QModelIndex())) return RefPtr<CItem>(ItemAt(row));
  return nullptr;
}

int CListCtrlEx::GetSelectedCount() const { return static_cast<int>(selectionModel()->selectedRows().size()); }

// Adds to or takes from the selection and leaves other rows as they are; a row out of range is
// ignored.
void CListCtrlEx::SelectRow(int row, bool select) {
  if (row < 0 || row >= GetItemCount()) return;
  QModelIndex idx = model_->index(row, 0);
  selectionModel()->select(
      idx, (select ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) | QItemSelectionModel::Rows);
  // NoUpdate moves the current row without touching the selection just made.
  if (select) selectionModel()->setCurrentIndex(idx, QItemSelectionModel::NoUpdate);
}

// Calls nest, and only the outermost one starts with an empty set of changes; clearing on an inner
// call would lose what was noted so far.
void CListCtrlEx::BeginUpdate() {
  if (update_depth_++ == 0) pending_.clear();
}

void CListCtrlEx::EndUpdate() {
  // A surplus EndUpdate is ignored, so the depth cannot go negative.
  if (update_depth_ == 0) return;
  if (--update_depth_ == 0) FlushPending();
}

// Inside an update the refresh is noted, at most once per wrapper. Otherwise the hint is used only
// if that row still holds this wrapper; a stale hint costs a search, and a wrapper without a row
// does nothing.
void CListCtrlEx::RefreshWrapper(CListItemEx* wrapper, int row_hint) {
  if (IsUpdating()) {
    auto it = pending_.find(wrapper);
    if (it == pending_.end()) pending_[wrapper] = 1;  // a pending delete stays a delete
    return;
  }
  int row = (row_hint >= 0 && model_->At(row_hint) == wrapper) ? row_hint : FindRow(wrapper);
  if (row >= 0) model_->RowChanged(row);
}

int CListCtrlEx::FindRow(const CListItemEx* wrapper) const { return model_->Find(wrapper); }

// Applies the noted changes in one walk over the rows. With rows A, B, C, a delete for A and a
// refresh for C, row 0 loses A and is looked at again as B, which has no entry; row 1 is then C
// and is refreshed. The walk stops early once no entries are left.
void CListCtrlEx::FlushPending() {
  ++flush_count_;
  // Painting is off during the walk, so the many row changes end in a single repaint.
  setUpdatesEnabled(false);
  int row = 0;
  while (row < GetItemCount() && !pending_.empty()) {
    CListItemEx* w = model_->At(row);
    auto it = pending_.find(w);
    if (it == pending_.end()) {
      ++row;
      continue;
    }
    int action = it->second;
    // Taken out before the row is removed, because RemoveRow deletes the wrapper whose address is
    // the key.
    pending_.erase(it);
    if (action == 2 && RemoveRow(row)) continue;  // stay on this index
    if (action == 1) model_->RowChanged(row);
    ++row;
  }
  // Drops entries whose wrapper was not found in any row.
  pending_.clear();
  setUpdatesEnabled(true);
  viewport()->update();
}

void CListCtrlEx::SetEmptyText(const QString& text) {
  empty_text_ = text;
  viewport()->update();
}

void CListCtrlEx::paintEvent(QPaintEvent* event) {
  // The empty text replaces the tree's own painting entirely.
  if (ShowsEmptyText()) {
    DrawEmptyText();
    return;
  }
  QTreeView::paintEvent(event);
}

QFont CListCtrlEx::EmptyTextFont() const {
  QFont f = font();
  // QFontInfo gives the size in pixels even for a font set in points, where the font's own
  // pixelSize() is -1. Anything below 10 is raised to 10.
  f.setPixelSize(std::max(10, QFontInfo(font()).pixelSize()));
  return f;
}

namespace {
// Centred, 10 pixels below the top of the client area, wrapped between words within the
// area less a margin on each side: a message longer than the list is wide (the administrator
// text of a refused scan, in every language) shows whole on several lines.
constexpr int kEmptyTextTop = 10;
constexpr int kEmptyTextSideMargin = 6;
constexpr int kEmptyTextFlags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;

// A client area of 300 by 200 gives a rectangle at (6, 10), 288 wide and 190 high.
QRect EmptyTextArea(const QRect& client) {
  return client.adjusted(kEmptyTextSideMargin, kEmptyTextTop, -kEmptyTextSideMargin, 0);
}
}  // namespace

// Measures with the same font, area and flags that DrawEmptyText draws with; a change to one must
// be made in the other, or the bounds no longer match the screen.
QRect CListCtrlEx::EmptyTextBounds() const {
  if (empty_text_.isEmpty()) return {};
  QFontMetrics fm(EmptyTextFont());
  return fm.boundingRect(EmptyTextArea(viewport()->rect()), kEmptyTextFlags, empty_text_);
}

void CListCtrlEx::DrawEmptyText() {
  // The viewport is the client area below the header.
  QPainter p(viewport());
  QRect area = viewport()->rect();
  const QPalette& pal = palette();
  QColor background = isEnabled() ? pal.color(QPalette::Base) : pal.color(QPalette::Button);
  QColor text = isEnabled() ? pal.color(QPalette::Text) : pal.color(QPalette::Disabled, QPalette::Text);
  p.fillRect(area, background);
  p.setFont(EmptyTextFont());
  p.setPen(text);
  // Text too tall for the area is cut at its edge.
  p.setClipRect(area);
  p.drawText(EmptyTextArea(area), kEmptyTextFlags, empty_text_);
}

void CListCtrlEx::focusInEvent(QFocusEvent* event) {
  // Gives the keyboard a starting row when there is none, without selecting it.
  if (GetItemCount() > 0 && !currentIndex().isValid())
    selectionModel()->setCurrentIndex(model_->index(0, 0), QItemSelectionModel::NoUpdate);
  QTreeView::focusInEvent(event);
}

void CListCtrlEx::mouseDoubleClickEvent(QMouseEvent* event) {
  QTreeView::mouseDoubleClickEvent(event);
  // Fires for a left double click anywhere in the viewport, even below the last row, and passes no
  // row, so the handler has to look up the selection itself. The base class has handled the click
  // by then.
  if (event->button() == Qt::LeftButton && on_double_click) on_double_click();
}

// Answers false for an unknown command and then changes nothing.
bool CListCtrlEx::OnViewCommand(int command) {
  int style;
  switch (command) {
    case kCmdViewSmallIcons: style = kLvsSmallIcon; break;
    case kCmdViewLargeIcons: style = kLvsIcon; break;
    case kCmdViewList: style = kLvsList; break;
    case kCmdViewDetails: style = kLvsReport; break;
    default: return false;
  }
  view_style_ = style;
  // A tree view has one way to lay rows out; the styles other than details hide the header
  // and show large images for the icon style.
  header()->setVisible(style == kLvsReport);
  // Without an image list the base size is 16, so the icon style shows 32 and the other styles 16.
  int size = images_.image_size > 0 ? images_.image_size : 16;
  setIconSize(style == kLvsIcon ? QSize(size * 2, size * 2) : QSize(size, size));
  return true;
}

CListCtrlEx::CommandState CListCtrlEx::ViewCommandState(int command) const {
  CommandState s;
  // Starts at -1 because 0 is a real style, kLvsIcon. An unknown command keeps -1 and answers
  // neither enabled nor radio.
  int style = -1;
  if (command == kCmdViewSmallIcons) style = kLvsSmallIcon;
  if (command == kCmdViewLargeIcons) style = kLvsIcon;
  if (command == kCmdViewList) style = kLvsList;
  if (command == kCmdViewDetails) style = kLvsReport;
  if (style < 0) return s;
  s.enabled = true;
  s.radio = style == view_style_;
  return s;
}

// ---------------------------------------------------------------------------------------
RefPtr<CItem> PlayerListItem::Create(const PlayerRecord& record) {
  // A failed allocation gives a null pointer instead of throwing. The item keeps its own copy of
  // the record, so the caller's may go away.
  auto* item = new (std::nothrow) PlayerListItem(record);
  return RefPtr<CItem>(item);
}

// The column numbers are fixed here, so the owner must insert the name column first and the
// firmware column second; further columns stay blank.
QString PlayerListItem::GetText(int column) {
  if (column == 0) return QString::fromStdString(record_.name);
  if (column == 1) return QString::fromStdString(record_.firmware_version);
  return {};
}

int PlayerListItem::GetImageIndex() { return PlayerImageIndex(record_.product_id); }

// Several ids share a picture: 0x500D, 0x501D and 0x503D all give 13. The highest index is 36, so
// a strip needs at least 37 icons to show them all; with a shorter one, CListModel::data leaves
// the icon out.
int PlayerImageIndex(int32_t product_id) {
  switch (product_id) {
    case 0x4021: return 36;
    case 0x4022: return 35;
    case 0x5001: return 2;
    case 0x5002: return 3;
    case 0x5003: return 4;
    case 0x5005:
    case 0x5010: return 6;
    case 0x5006: return 7;
    case 0x5007: return 9;
    case 0x5008: return 5;
    case 0x5009: return 8;
    case 0x500C: return 12;
    case 0x500D:
    case 0x501D:
    case 0x503D: return 13;
    case 0x500E:
    case 0x501E:
    case 0x503E: return 17;
    case 0x500F:
    case 0x501F:
    case 0x503F: return 18;
    case 0x501C:
    case 0x503C: return 28;
    case 0x5041: return 30;
    case 0x5042: return 29;
    case 0x5202: return 10;
    case 0x5210:
    case 0x5211: return 16;
    case 0x5212: return 32;
    case 0x5220: return 15;
    case 0x5221: return 14;
    case 0x5224: return 31;
    case 0x5801: return 11;
    case 0x7100: return 33;
    case 0x7101:
    case 0x7102: return 34;
    default: return 0;
  }
}

}  // namespace ostak::wizard
