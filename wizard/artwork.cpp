// Drawing of the wizard's pictures. One palette and one drawing style for all of them: rounded
// player bodies in a few product colours, a glossy screen, soft shadows; the side picture is a
// blue gradient banner with the product name.
#include "wizard/artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <array>
#include <cmath>

#include "wizard/resources.h"

namespace ostak::wizard {
namespace {

constexpr double kPi = 3.14159265358979323846;
const QRectF kSubtitleRect(kBannerSubtitleRect);

const QColor kNavy(0x0D, 0x2B, 0x5E);
const QColor kBlue(0x15, 0x65, 0xC0);
const QColor kSky(0x42, 0xA5, 0xF5);
const QColor kTeal(0x00, 0xAC, 0xC1);
const QColor kSlate(0x26, 0x32, 0x38);

// A player screen: dark glass with a diagonal sheen.
void DrawScreen(QPainter& p, const QRectF& r, double radius) {
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, QColor(0x5F, 0xB4, 0xF0));
  g.setColorAt(1, QColor(0x1A, 0x4F, 0x8F));
  p.setPen(QPen(QColor(0, 0, 0, 110), 0.6));
  p.setBrush(g);
  p.drawRoundedRect(r, radius, radius);
  QPainterPath sheen;
  sheen.moveTo(r.left(), r.top());
  sheen.lineTo(r.left() + r.width() * 0.75, r.top());
  sheen.lineTo(r.left(), r.top() + r.height() * 0.6);
  sheen.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 60));
  p.drawPath(sheen);
}

QLinearGradient BodyGradient(const QRectF& r, const QColor& c) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, c.lighter(135));
  g.setColorAt(1, c.darker(115));
  return g;
}

enum class Shape { kFlash, kDisk, kStick, kNet, kSleek, kGeneric, kUsb };

struct IconStyle {
  Shape shape;
  QColor color;
};

// Styles of the 37 images. Image 0 is the unknown player; the families follow the product
// ids of the icon table: flash players, disk players, networked players, sticks, x17.
IconStyle StyleOf(int index) {
  static const std::array<QColor, 12> hues = {
      QColor(0x1E, 0x88, 0xE5), QColor(0x00, 0x96, 0x88), QColor(0x43, 0xA0, 0x47), QColor(0xFB, 0x8C, 0x00),
      QColor(0xE5, 0x39, 0x35), QColor(0x8E, 0x24, 0xAA), QColor(0x54, 0x6E, 0x7A), QColor(0x9E, 0x9E, 0x9E),
      QColor(0xF9, 0xA8, 0x25), QColor(0xD8, 0x1B, 0x60), QColor(0x39, 0x49, 0xAB), QColor(0x7C, 0xB3, 0x42)};
  auto hue = [&](int i) { return hues[static_cast<size_t>(i) % hues.size()]; };
  switch (index) {
    case 0: return {Shape::kGeneric, QColor(0x90, 0xA4, 0xAE)};
    case 1: return {Shape::kUsb, QColor(0x78, 0x90, 0x9C)};
    case 10:
    case 14:
    case 15:
    case 16:
    case 31:
    case 32: return {Shape::kDisk, hue(index)};
    case 11: return {Shape::kNet, hue(10)};
    case 35: return {Shape::kStick, hue(0)};
    case 36: return {Shape::kStick, hue(3)};
    case 33: return {Shape::kSleek, kSlate};
    case 34: return {Shape::kSleek, QColor(0xB0, 0xBE, 0xC5)};
    default:
      if (index >= 19 && index <= 27) return {index % 2 ? Shape::kDisk : Shape::kFlash, hue(index)};
      return {Shape::kFlash, hue(index)};
  }
}

// Draws one icon into a 16 x 16 unit box.
void DrawPlayerIcon(QPainter& p, const IconStyle& s) {
  p.setRenderHint(QPainter::Antialiasing, true);
  const QPen outline(s.color.darker(170), 0.8);
  switch (s.shape) {
    case Shape::kFlash:
    case Shape::kGeneric: {
      QRectF body(4.5, 1.5, 7, 13);
      p.setPen(outline);
      p.setBrush(BodyGradient(body, s.color));
      p.drawRoundedRect(body, 2.2, 2.2);
      DrawScreen(p, QRectF(5.8, 2.8, 4.4, 4.2), 0.8);
      p.setPen(QPen(s.color.darker(160), 0.7));
      p.setBrush(s.color.lighter(150));
      p.drawEllipse(QPointF(8, 10.6), 2.3, 2.3);
      p.setBrush(s.color.darker(120));
      p.drawEllipse(QPointF(8, 10.6), 0.8, 0.8);
      if (s.shape == Shape::kGeneric) {
        p.setPen(QPen(Qt::white, 1.0));
        QFont f;
        f.setPixelSize(5);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(5.8, 2.6, 4.4, 4.4), Qt::AlignCenter, QStringLiteral("?"));
      }
      break;
    }
    case Shape::kDisk: {
      QRectF body(2.5, 1.5, 11, 13);
      p.setPen(outline);
      p.setBrush(BodyGradient(body, s.color));
      p.drawRoundedRect(body, 2.5, 2.5);
      DrawScreen(p, QRectF(4, 2.8, 8, 5.2), 1.0);
      p.setPen(QPen(s.color.darker(160), 0.7));
      p.setBrush(QColor(0xF5, 0xF5, 0xF5));
      p.drawEllipse(QPointF(8, 11.2), 2.6, 2.6);
      p.setBrush(s.color);
      p.drawEllipse(QPointF(8, 11.2), 1.0, 1.0);
      break;
    }
    case Shape::kStick: {
      QRectF body(1.5, 5, 13, 6);
      p.setPen(outline);
      p.setBrush(BodyGradient(body, s.color));
      p.drawRoundedRect(body, 2.0, 2.0);
      DrawScreen(p, QRectF(3, 6.3, 5.5, 3.4), 0.6);
      p.setPen(Qt::NoPen);
      p.setBrush(s.color.lighter(160));
      p.drawEllipse(QPointF(11.5, 8), 1.3, 1.3);
      break;
    }
    case Shape::kNet: {
      QRectF body(2.5, 7, 11, 7.5);
      p.setPen(outline);
      p.setBrush(BodyGradient(body, s.color));
      p.drawRoundedRect(body, 1.8, 1.8);
      DrawScreen(p, QRectF(4, 8.4, 5.5, 3.2), 0.6);
      p.setPen(QPen(kTeal, 1.0, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      for (int i = 0; i < 3; ++i) {
        double r = 1.6 + i * 1.6;
        p.drawArc(QRectF(11.5 - r, 5.5 - r, 2 * r, 2 * r), 30 * 16, 60 * 16);
      }
      p.setPen(Qt::NoPen);
      p.setBrush(kTeal);
      p.drawEllipse(QPointF(11.5, 5.5), 0.9, 0.9);
      break;
    }
    case Shape::kSleek: {
      QRectF body(4, 0.8, 8, 14.4);
      p.setPen(QPen(s.color.darker(200), 0.8));
      p.setBrush(BodyGradient(body, s.color));
      p.drawRoundedRect(body, 2.0, 2.0);
      DrawScreen(p, QRectF(5, 2.0, 6, 9.0), 0.6);
      p.setPen(Qt::NoPen);
      p.setBrush(kTeal);
      p.drawRoundedRect(QRectF(6.6, 12.3, 2.8, 1.6), 0.8, 0.8);
      break;
    }
    case Shape::kUsb: {
      p.setPen(QPen(s.color.darker(140), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawLine(QPointF(8, 3), QPointF(8, 13));
      p.drawLine(QPointF(8, 10), QPointF(4.5, 7));
      p.drawLine(QPointF(8, 8.5), QPointF(11.5, 5.5));
      p.setPen(Qt::NoPen);
      p.setBrush(s.color.darker(140));
      QPolygonF tip({QPointF(8, 0.8), QPointF(10, 3.6), QPointF(6, 3.6)});
      p.drawPolygon(tip);
      p.drawEllipse(QPointF(4.5, 6.5), 1.3, 1.3);
      p.drawRect(QRectF(10.5, 4, 2.2, 2.2));
      p.drawEllipse(QPointF(8, 13.3), 1.7, 1.7);
      break;
    }
  }
}

// The 24-bit icon strip: magenta where fully transparent, the drawing's own alpha on edges
// so the icons stay smooth on any row colour.
QImage IconStrip24(qreal dpr) {
  const int side = PixelsFor(16, dpr);
  QImage strip(kIconCount * side, side, QImage::Format_ARGB32_Premultiplied);
  strip.fill(Qt::transparent);
  {
    QPainter p(&strip);
    p.scale(static_cast<qreal>(side) / 16, static_cast<qreal>(side) / 16);
    for (int i = 0; i < kIconCount; ++i) {
      p.save();
      p.translate(i * 16, 0);
      p.setClipRect(0, 0, 16, 16);
      DrawPlayerIcon(p, StyleOf(i));
      p.restore();
    }
  }
  QImage out = strip.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if (qAlpha(line[x]) == 0) line[x] = kIconMaskColor;
  }
  out.setDevicePixelRatio(static_cast<qreal>(side) / 16);
  return out;
}

const QVector<QRgb>& Vga16() {
  static const QVector<QRgb> table = {0xFF000000, 0xFF800000, 0xFF008000, 0xFF808000, 0xFF000080, 0xFF800080,
                                      0xFF008080, 0xFFC0C0C0, 0xFF808080, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00,
                                      0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF};
  return table;
}

// The 16-colour strip: every pixel at least half covered takes its nearest VGA colour (never
// magenta), the rest is magenta.
QImage IconStrip4(qreal dpr) {
  QImage src = IconStrip24(dpr);
  QImage out(src.size(), QImage::Format_Indexed8);
  out.setColorTable(Vga16());
  for (int y = 0; y < src.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    uchar* line = out.scanLine(y);
    for (int x = 0; x < src.width(); ++x) {
      QRgb c = in[x];
      if (c == kIconMaskColor || qAlpha(c) < 128) {
        line[x] = 13;
        continue;
      }
      int best = 0, best_d = INT32_MAX;
      for (int i = 0; i < 16; ++i) {
        if (i == 13) continue;
        QRgb t = Vga16()[i];
        int dr = qRed(c) - qRed(t), dg = qGreen(c) - qGreen(t), db = qBlue(c) - qBlue(t);
        int d = dr * dr * 3 + dg * dg * 4 + db * db * 2;
        if (d < best_d) best_d = d, best = i;
      }
      line[x] = static_cast<uchar>(best);
    }
  }
  out.setDevicePixelRatio(src.devicePixelRatio());
  return out;
}

// The side picture: a deep blue banner, light waves, a player receiving the firmware and the
// product name. `flat` draws it for 16 colours: one solid blue, crisp edges, no translucent
// waves or glow, so that every pixel maps cleanly to a colour of the 16-colour table.
QImage DrawSidePicture(bool flat, qreal dpr) {
  QImage img(PixelsFor(kSideWidth, dpr), PixelsFor(kSideHeight, dpr), QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.scale(static_cast<qreal>(img.width()) / kSideWidth, static_cast<qreal>(img.height()) / kSideHeight);
  p.setRenderHint(QPainter::Antialiasing, !flat);
  p.setRenderHint(QPainter::TextAntialiasing, !flat);
  QLinearGradient bg(0, 0, kSideWidth, kSideHeight);
  bg.setColorAt(0, kNavy);
  bg.setColorAt(0.55, kBlue);
  bg.setColorAt(1, QColor(0x1E, 0x88, 0xE5));
  const QRectF banner(0, 0, kSideWidth, kSideHeight);
  if (flat)
    p.fillRect(banner, QColor(0x00, 0x00, 0x80));
  else
    p.fillRect(banner, bg);

  // Soft waves across the banner.
  for (int i = 0; i < 3 && !flat; ++i) {
    QPainterPath wave;
    double base = 48 + i * 9;
    wave.moveTo(0, base);
    wave.cubicTo(120, base - 26 + i * 6, 260, base + 24 - i * 5, kSideWidth, base - 14);
    wave.lineTo(kSideWidth, kSideHeight);
    wave.lineTo(0, kSideHeight);
    wave.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 16 + i * 8));
    p.drawPath(wave);
  }
  // A glow behind the player.
  QRadialGradient glow(QPointF(360, 40), 70);
  glow.setColorAt(0, QColor(0x80, 0xD8, 0xFF, 110));
  glow.setColorAt(1, QColor(0x80, 0xD8, 0xFF, 0));
  p.setBrush(glow);
  if (!flat) p.drawEllipse(QPointF(360, 40), 70, 70);

  // The player, large, on the right.
  p.save();
  p.translate(336, 6);
  p.scale(4.2, 4.2);
  DrawPlayerIcon(p, {Shape::kSleek, kSlate});
  p.restore();
  // A download arrow entering the screen.
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 230));
  QPainterPath arrow;
  arrow.moveTo(366, 18);
  arrow.lineTo(375, 18);
  arrow.lineTo(375, 30);
  arrow.lineTo(381, 30);
  arrow.lineTo(370.5, 41);
  arrow.lineTo(360, 30);
  arrow.lineTo(366, 30);
  arrow.closeSubpath();
  p.drawPath(arrow);
  p.restore();
  // Data dots travelling towards the player.
  for (int i = 0; i < 7; ++i) {
    double x = 250 + i * 11;
    p.setBrush(flat ? QColor(i < 3 ? 0x80 : 0xC0, i < 3 ? 0x80 : 0xC0, i < 3 ? 0x80 : 0xC0)
                    : QColor(255, 255, 255, 40 + i * 25));
    p.drawEllipse(QPointF(x, 40), 1.6 + i * 0.25, 1.6 + i * 0.25);
  }

  // Product name.
  QFont title(QStringLiteral("DejaVu Sans"));
  title.setPixelSize(26);
  title.setBold(true);
  title.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  p.setFont(title);
  p.setPen(Qt::white);
  p.drawText(QRectF(22, 12, 260, 32), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Veltrane"));
  // The subtitle in the wizard's language, on one line left of the data dots: a longer
  // translation gets a smaller face rather than running into them.
  const QString subtitle = Tr(kTextBannerSubtitle);
  QFont sub(QStringLiteral("DejaVu Sans"));
  sub.setPixelSize(13);
  while (sub.pixelSize() > 9 && QFontMetricsF(sub).horizontalAdvance(subtitle) > kSubtitleRect.width())
    sub.setPixelSize(sub.pixelSize() - 1);
  p.setFont(sub);
  p.setPen(flat ? QColor(0xC0, 0xC0, 0xC0) : QColor(0xBB, 0xDE, 0xFB));
  p.drawText(kSubtitleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, subtitle);
  p.setPen(Qt::NoPen);
  p.setBrush(flat ? QColor(0x00, 0xFF, 0xFF) : kTeal);
  p.drawRoundedRect(QRectF(23, 66, 44, 3), 1.5, 1.5);
  p.end();
  img.setDevicePixelRatio(static_cast<qreal>(img.width()) / kSideWidth);
  return img;
}

QImage SidePicture24(qreal dpr) { return DrawSidePicture(false, dpr); }

// Error diffusion keeps the banner's gradient smooth in 256 colours; a threshold cut bands it
// into blotches of the colour cube.
QImage SidePicture8(qreal dpr) {
  QImage img = SidePicture24(dpr).convertToFormat(QImage::Format_Indexed8, Qt::DiffuseDither);
  return img;
}

QImage SidePicture4(qreal dpr) { return DrawSidePicture(true, dpr).convertToFormat(QImage::Format_Indexed8, Vga16()); }

}  // namespace

int PixelsFor(int logical, qreal device_pixel_ratio) {
  if (!(device_pixel_ratio > 0)) device_pixel_ratio = 1;
  return std::max(1, static_cast<int>(std::lround(logical * device_pixel_ratio)));
}

QImage LoadBitmapResource(int id, qreal device_pixel_ratio) {
  switch (id) {
    case kBitmapSide24: return SidePicture24(device_pixel_ratio);
    case kBitmapSide8: return SidePicture8(device_pixel_ratio);
    case kBitmapSide4: return SidePicture4(device_pixel_ratio);
    case kBitmapIcons24: return IconStrip24(device_pixel_ratio);
    case kBitmapIcons4: return IconStrip4(device_pixel_ratio);
    default: return {};
  }
}

QImage AnimationFrame(int id, int frame, qreal device_pixel_ratio) {
  if (id != kAnimationSearch || frame < 0 || frame >= kAnimationFrames) return {};
  QImage img(PixelsFor(kAnimationWidth, device_pixel_ratio), PixelsFor(kAnimationHeight, device_pixel_ratio),
             QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  img.setDevicePixelRatio(static_cast<qreal>(img.width()) / kAnimationWidth);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  // A computer on the left, a player on the right, a magnifying glass circling between them
  // and a pulse travelling along the cable: the program looking for players.
  const double t = (frame % 13) / 13.0;
  // Monitor.
  p.setPen(QPen(QColor(0x45, 0x5A, 0x64), 1.2));
  p.setBrush(QColor(0xEC, 0xEF, 0xF1));
  p.drawRoundedRect(QRectF(3, 12, 24, 17), 2, 2);
  DrawScreen(p, QRectF(5.5, 14.5, 19, 12), 1);
  p.setBrush(QColor(0x90, 0xA4, 0xAE));
  p.setPen(Qt::NoPen);
  p.drawRect(QRectF(13, 29, 4, 4));
  p.drawRoundedRect(QRectF(8, 33, 14, 2.5), 1, 1);
  // Cable.
  QPainterPath cable;
  cable.moveTo(27, 22);
  cable.cubicTo(36, 22, 44, 36, 59, 31);
  p.setPen(QPen(QColor(0x90, 0xA4, 0xAE), 1.6, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawPath(cable);
  QPointF pulse = cable.pointAtPercent(t);
  QRadialGradient pg(pulse, 4);
  pg.setColorAt(0, QColor(0x00, 0xAC, 0xC1, 255));
  pg.setColorAt(1, QColor(0x00, 0xAC, 0xC1, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(pg);
  p.drawEllipse(pulse, 4, 4);
  // Player.
  p.save();
  p.translate(53, 9);
  p.scale(1.65, 1.65);
  DrawPlayerIcon(p, {Shape::kSleek, kSlate});
  p.restore();
  // Magnifying glass circling over the scene.
  const double a = 2 * kPi * t;
  QPointF c(40 + 9 * std::cos(a), 18 + 6 * std::sin(a));
  p.setPen(QPen(QColor(0x37, 0x47, 0x4F), 3.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(c + QPointF(5.2, 5.2), c + QPointF(11, 11));
  QRadialGradient lens(c - QPointF(2, 2), 8);
  lens.setColorAt(0, QColor(255, 255, 255, 200));
  lens.setColorAt(1, QColor(0xB3, 0xE5, 0xFC, 150));
  p.setBrush(lens);
  p.setPen(QPen(QColor(0x37, 0x47, 0x4F), 2.0));
  p.drawEllipse(c, 7, 7);
  p.setPen(QPen(QColor(255, 255, 255, 220), 1.2, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(c.x() - 4.5, c.y() - 4.5, 9, 9), 100 * 16, 70 * 16);
  return img;
}

QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.scale(size / 16.0, size / 16.0);
    // A blue rounded tile with the x17 and a download arrow.
    QLinearGradient g(0, 0, 0, 16);
    g.setColorAt(0, kSky);
    g.setColorAt(1, kBlue);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3.5, 3.5);
    p.translate(8, 8);
    p.scale(0.78, 0.78);
    p.translate(-8, -8);
    DrawPlayerIcon(p, {Shape::kSleek, kSlate});
    icon.addPixmap(QPixmap::fromImage(img));
  }
  return icon;
}

}  // namespace ostak::wizard
