// Paints the tray monitor's icon in its three looks (initial, started, stopped) at each tray size
// into PNGs, and a review sheet that shows every look and size on a light, a mid-grey and a dark
// panel, 1:1 and magnified 4x.
// Usage: paint_icons ICONS_DIR REVIEW_PNG
//
// The icon: a shield (trust) with a white quill (signing) on it, and a round badge at the lower
// right that tells the state by its shape: a clock face (initial: not started yet), a check mark
// (started: the service runs), a bar (stopped: the service ended). Each size is laid out by hand
// in its own pixels so that straight edges fall on the pixel grid; the smallest sizes leave out
// the quill's finer parts.

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <span>

namespace {

enum class Look { Initial, Started, Stopped };

struct LookName {
    Look look;
    const char* name;
};
constexpr LookName kLooks[] = {
    {Look::Initial, "initial"}, {Look::Started, "started"}, {Look::Stopped, "stopped"}};

// One size's layout, in that size's pixels.
struct Geometry {
    int size;
    double line;             // outline width of the shield and of the badge
    double left, top, right; // the shield's outer edges (outline included)
    double shoulder;         // where the shield's sides start to curve in
    double bottom;           // the shield's point
    double corner;           // radius of the shield's top corners
    double halo;             // light rim outside the shield's outline (0: none)
    QPointF badge;           // centre of the badge
    double badgeRadius;      // outer radius of the badge (outline included)
    double gap;              // ring cleared between the badge and the shield
    double mark;             // stroke width of the badge's symbol
    QPointF nib, tip;        // the quill's axis
    double vane;             // the quill's greatest half-width
    int detail;              // 0: plain feather; 1: + shaft; 2: + notches in the vane
};

// clang-format off
constexpr Geometry kSizes[] = {
    // size line left top right shoulder bottom corner halo badge       badgeRadius gap mark
    //   nib          tip          vane detail
    {16, 1.0,  1, 0, 13,  7, 15.5, 1.5, 1.0, {11.5, 11.5},  4.5, 1, 1.7,
         {3, 12.5},   {11, 2},    2.3, 0},
    {22, 1.0,  2, 1, 19, 10, 21.5, 2.0, 1.0, {16.5, 16.5},  5.5, 1, 2.0,
         {5, 16.5},   {15.5, 4},  2.9, 0},
    {24, 1.0,  2, 1, 21, 11, 23.5, 2.0, 1.0, {18.5, 18.5},  5.5, 1, 2.0,
         {5.5, 18},   {17, 4},    3.1, 0},
    {32, 2.0,  2, 1, 28, 14, 31.5, 3.0, 1.0, {24, 24},      8,   2, 3.0,
         {7, 24},     {23, 5},    3.9, 1},
    {48, 2.0,  4, 2, 42, 21, 46.5, 4.0, 1.5, {36, 36},     12,   2, 4.0,
         {11, 36},    {35, 8},    5.7, 2},
    {64, 3.0,  5, 2, 57, 28, 62.5, 5.0, 2.0, {48, 48},     16,   3, 5.0,
         {14, 48},    {47, 10},   7.4, 2},
};
// clang-format on

struct Palette {
    QColor bodyTop, bodyBottom, outline;
    QColor badgeFill, badgeOutline, badgeMark;
};

Palette paletteFor(Look look) {
    const QColor blueTop(0x4a, 0x8f, 0xe8), blueBottom(0x2a, 0x64, 0xc0), navy(0x0e, 0x23, 0x48);
    const QColor greyTop(0x9a, 0xa3, 0xad), greyBottom(0x6f, 0x78, 0x83), slate(0x2b, 0x31, 0x38);
    const QColor paper(0xf7, 0xf7, 0xf7), graphite(0x3c, 0x3c, 0x3c), ink(0x2a, 0x2a, 0x2a);
    const QColor green(0x27, 0xa1, 0x46), darkGreen(0x0c, 0x4a, 0x1c);
    const QColor red(0xd8, 0x32, 0x2a), darkRed(0x5e, 0x0f, 0x0b), white(Qt::white);
    switch (look) {
    case Look::Initial:
        return {blueTop, blueBottom, navy, paper, graphite, ink};
    case Look::Started:
        return {blueTop, blueBottom, navy, green, darkGreen, white};
    case Look::Stopped: // the shield greyed as well
        return {greyTop, greyBottom, slate, red, darkRed, white};
    }
    return {};
}

// The shield's outline path, `inset` pixels inside its outer edge.
QPainterPath shieldPath(const Geometry& g, double inset) {
    const double l = g.left + inset, r = g.right - inset, t = g.top + inset;
    const double b = g.bottom - inset * 1.4; // the point is sharp: insetting moves it further
    const double c = std::max(g.corner - inset, 0.5);
    const double cx = (g.left + g.right) / 2;
    const double drop = b - g.shoulder;
    QPainterPath p;
    p.moveTo(l + c, t);
    p.lineTo(r - c, t);
    p.quadTo(r, t, r, t + c);
    p.lineTo(r, g.shoulder);
    p.cubicTo(r, g.shoulder + drop * 0.55, cx + (r - cx) * 0.45, b - drop * 0.12, cx, b);
    p.cubicTo(cx - (cx - l) * 0.45, b - drop * 0.12, l, g.shoulder + drop * 0.55, l, g.shoulder);
    p.lineTo(l, t + c);
    p.quadTo(l, t, l + c, t);
    p.closeSubpath();
    return p;
}

QBrush bodyBrush(const Geometry& g, const Palette& pal) {
    if (g.size < 32) // flat at small sizes: a gradient only muddies a few pixels
        return QColor::fromRgbF((pal.bodyTop.redF() + pal.bodyBottom.redF()) / 2,
                                (pal.bodyTop.greenF() + pal.bodyBottom.greenF()) / 2,
                                (pal.bodyTop.blueF() + pal.bodyBottom.blueF()) / 2);
    QLinearGradient grad(0, g.top, 0, g.bottom);
    grad.setColorAt(0, pal.bodyTop);
    grad.setColorAt(1, pal.bodyBottom);
    return grad;
}

// Maps the quill's own frame (u along the axis from the nib, v across it, positive towards the
// upper left) to pixels.
QTransform quillFrame(const Geometry& g) {
    const QPointF d = g.tip - g.nib;
    const double len = std::hypot(d.x(), d.y());
    const QPointF a = d / len, n(a.y(), -a.x());
    return QTransform(a.x(), a.y(), n.x(), n.y(), g.nib.x(), g.nib.y());
}

void paintQuill(QPainter& p, const Geometry& g, const QBrush& body) {
    const QPointF d = g.tip - g.nib;
    const double len = std::hypot(d.x(), d.y());
    const double w = g.vane, u0 = 0.3 * len;
    const QTransform frame = quillFrame(g);

    // The vane: wider on the upper-left side, rounded towards the tip.
    QPainterPath vane;
    vane.moveTo(u0, 0);
    vane.cubicTo(u0 + 0.02 * len, w * 1.15, len * 0.9, w * 1.1, len, 0);
    vane.cubicTo(len * 0.9, -w * 0.75, u0 + 0.12 * len, -w * 0.7, u0, 0);
    vane.closeSubpath();

    // The barrel, tapering to the nib.
    const double s = std::max(0.55, 0.2 * w);
    QPainterPath barrel;
    barrel.moveTo(0, 0);
    barrel.lineTo(0.14 * len, s);
    barrel.lineTo(u0 + 0.08 * len, s);
    barrel.lineTo(u0 + 0.08 * len, -s);
    barrel.lineTo(0.14 * len, -s);
    barrel.closeSubpath();

    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(frame.map(vane.united(barrel)));

    if (g.detail >= 1) { // the shaft through the vane
        QPainterPath shaft;
        const double sw = std::max(0.8, 0.14 * w);
        shaft.moveTo(u0 + 0.06 * len, sw / 2);
        shaft.lineTo(len * 0.86, sw / 4);
        shaft.lineTo(len * 0.86, -sw / 4);
        shaft.lineTo(u0 + 0.06 * len, -sw / 2);
        shaft.closeSubpath();
        p.setBrush(body);
        p.drawPath(frame.map(shaft));
    }
    if (g.detail >= 2) { // notches where the barbs part, slanting towards the nib
        p.setBrush(body);
        const struct {
            double at, side, depth;
        } notches[] = {{0.5, 1, 0.75}, {0.7, 1, 0.6}, {0.6, -1, 0.6}};
        for (const auto& n : notches) {
            const double edge = n.side > 0 ? w * 1.2 : w * 0.8;
            QPainterPath cut;
            cut.moveTo(n.at * len, n.side * (edge - n.depth * w));
            cut.lineTo((n.at - 0.07) * len, n.side * edge * 1.1);
            cut.lineTo((n.at + 0.015) * len, n.side * edge * 1.1);
            cut.closeSubpath();
            p.drawPath(frame.map(cut));
        }
    }
}

// A whole number of pixels near `want` (at least `least`) that can be centred exactly on `centre`:
// odd when the centre is in the middle of a pixel, even when it is on a pixel edge.
double snapWidth(double centre, double want, double least) {
    const bool midPixel = std::fmod(centre, 1.0) != 0;
    double w = std::max(least, std::round(want));
    if ((int(w) % 2 == 1) != midPixel)
        w += (want > w || w - 1 < least) ? 1 : -1;
    return w;
}

void paintBadge(QPainter& p, const Geometry& g, Look look, const Palette& pal) {
    // Clear a ring around the badge so that it stands apart from the shield on any panel.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(g.badge, g.badgeRadius + g.gap, g.badgeRadius + g.gap);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    const double rc = g.badgeRadius - g.line / 2; // centre line of the badge's outline
    p.setBrush(pal.badgeFill);
    p.setPen(QPen(pal.badgeOutline, g.line));
    p.drawEllipse(g.badge, rc, rc);

    const double ri = g.badgeRadius - g.line; // inside of the outline
    const double cx = g.badge.x(), cy = g.badge.y();
    switch (look) {
    case Look::Started: { // a check mark
        // Inside a badge of 7 or 9 pixels a smooth stroke blurs: those are set pixel by pixel.
        static const char* const kCheck7[] = {".......", ".....#.", "....##.", ".#.##..",
                                              ".###...", "..#....", "......."};
        static const char* const kCheck9[] = {".........", ".........", ".......#.",
                                              "......##.", ".....##..", ".#..##...",
                                              ".####....", "..##.....", "........."};
        const int inside = int(std::lround(2 * ri));
        if (inside == 7 || inside == 9) {
            const char* const* rows = inside == 7 ? kCheck7 : kCheck9;
            const int x0 = int(std::floor(cx - ri)), y0 = int(std::floor(cy - ri));
            for (int y = 0; y < inside; ++y)
                for (int x = 0; x < inside; ++x)
                    if (rows[y][x] == '#')
                        p.fillRect(x0 + x, y0 + y, 1, 1, pal.badgeMark);
            break;
        }
        QPainterPath check;
        check.moveTo(cx - 0.55 * ri, cy + 0.02 * ri);
        check.lineTo(cx - 0.15 * ri, cy + 0.42 * ri);
        check.lineTo(cx + 0.55 * ri, cy - 0.36 * ri);
        QPen pen(pal.badgeMark, g.mark, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(check);
        break;
    }
    case Look::Stopped: { // a bar, snapped to whole pixels
        const double thick = snapWidth(cy, g.mark, 2), length = snapWidth(cx, 1.3 * ri, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(pal.badgeMark);
        p.drawRect(QRectF(cx - length / 2, cy - thick / 2, length, thick));
        break;
    }
    case Look::Initial: { // a clock face: hands at twelve and three, snapped to whole pixels
        const double thick = snapWidth(cx, g.mark * 0.7, 1);
        const double hx = cx - thick / 2, hy = cy - thick / 2;
        const double up = std::round(cy - 0.7 * ri), right = std::round(cx + 0.55 * ri);
        p.setPen(Qt::NoPen);
        p.setBrush(pal.badgeMark);
        p.drawRect(QRectF(hx, up, thick, hy + thick - up));
        p.drawRect(QRectF(hx, hy, right - hx, thick));
        break;
    }
    }
}

QImage paintIcon(const Geometry& g, Look look) {
    const Palette pal = paletteFor(look);
    QImage img(g.size, g.size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    const QPainterPath shield = shieldPath(g, g.line / 2);
    if (g.halo > 0) { // a light rim that keeps the dark outline visible on dark panels
        p.setPen(QPen(QColor(255, 255, 255, 150), g.line + 2 * g.halo, Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shield);
    }
    const QBrush body = bodyBrush(g, pal);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawPath(shield);

    p.save();
    p.setClipPath(shieldPath(g, g.line));
    paintQuill(p, g, body);
    p.restore();

    p.setPen(QPen(pal.outline, g.line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shield);

    paintBadge(p, g, look, pal);
    return img;
}

// Every look at every size on three panels; each row shows one look 1:1, then 4x with each pixel
// a 4x4 block.
QImage paintReview(std::span<const QImage> icons) {
    constexpr int kMargin = 16, kSpacing = 8, kZoom = 4;
    const QColor panels[] = {QColor(0xf0, 0xf0, 0xf0), QColor(0x80, 0x80, 0x80),
                             QColor(0x20, 0x20, 0x20)};
    int sumSizes = 0;
    for (const Geometry& g : kSizes)
        sumSizes += g.size;
    const int sizes = int(std::size(kSizes)), looks = int(std::size(kLooks));
    const int biggest = kSizes[sizes - 1].size;
    const int smallWidth = sumSizes + (sizes - 1) * kSpacing;
    const int rowHeight = biggest * kZoom + 2 * kSpacing;
    const int width =
        2 * kMargin + smallWidth + 3 * kSpacing + sumSizes * kZoom + (sizes - 1) * 2 * kSpacing;
    const int bandHeight = looks * rowHeight + 2 * kMargin;
    QImage sheet(width, bandHeight * int(std::size(panels)), QImage::Format_ARGB32_Premultiplied);
    QPainter p(&sheet);
    for (int panel = 0; panel < int(std::size(panels)); ++panel) {
        const int bandTop = panel * bandHeight;
        p.fillRect(0, bandTop, width, bandHeight, panels[panel]);
        for (int look = 0; look < looks; ++look) {
            const int rowTop = bandTop + kMargin + look * rowHeight + kSpacing;
            int x = kMargin;
            for (int s = 0; s < sizes; ++s) { // 1:1, centred on the row's middle
                const QImage& icon = icons[look * sizes + s];
                p.drawImage(x, rowTop + (biggest * kZoom - icon.height()) / 2, icon);
                x += icon.width() + kSpacing;
            }
            x += 3 * kSpacing;
            for (int s = 0; s < sizes; ++s) { // 4x, nearest neighbour
                const QImage& icon = icons[look * sizes + s];
                const QImage big =
                    icon.scaled(icon.size() * kZoom, Qt::IgnoreAspectRatio, Qt::FastTransformation);
                p.drawImage(x, rowTop + (biggest * kZoom - big.height()) / 2, big);
                x += big.width() + 2 * kSpacing;
            }
        }
    }
    return sheet;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ICONS_DIR REVIEW_PNG\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const QString review = QString::fromLocal8Bit(argv[2]);
    QImage icons[std::size(kLooks) * std::size(kSizes)];
    int i = 0;
    for (const LookName& look : kLooks) {
        for (const Geometry& g : kSizes) {
            icons[i] = paintIcon(g, look.look);
            const QString path =
                dir.filePath(QStringLiteral("%1-%2.png").arg(look.name).arg(g.size));
            if (!icons[i].save(path, "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            ++i;
        }
    }
    if (!paintReview(icons).save(review, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(review));
        return 1;
    }
    return 0;
}
