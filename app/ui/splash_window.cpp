/*
 * Shows a fixed-size start-up window while a background job runs discover_update_server, then
 * calls the caller's done on the UI thread. paintEvent draws the picture, the title and the cross,
 * and the labels lie over them for the changing texts and the clicks. The labels are reached by
 * name through m_controls, so the constructor fills that set before the first quote or the job
 * uses it. Closing the window while the job runs stops it and quits the program.
 */
#include "app/ui/splash_window.h"

#include "base/app_info.h"
#include "base/control_names.h"
#include "base/encoding.h"
#include "base/process_control.h"
#include "update/discovery.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <memory>

namespace xq {
namespace {

QLabel* transparent_label(QWidget* parent, const char* name, QRect place, const char* text)
{
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setObjectName(QString::fromUtf8(name));
    l->setGeometry(place);
    l->setAttribute(Qt::WA_TranslucentBackground);
    l->setWordWrap(true);
    return l;
}

} // namespace

SplashWindow::SplashWindow(QWidget* parent)
    : QWidget(parent)
    , m_controls(this)
    , m_timer(new QTimer(this))
{
    setWindowTitle(QString::fromUtf8("正在帮您加载，请稍后"));
    move(50, 50);
    // The labels and the picture use fixed coordinates laid out for this size.
    setFixedSize(610, 530);

    auto* status = transparent_label(
        this, ctl::kSplashStatus, { 136, 360, 448, 48 }, "正在加载软件，感谢您的耐心等待……");
    auto* quote = transparent_label(
        this, ctl::kSplashQuote, { 120, 441, 464, 72 }, "别怕美好的一些消失，咱们先来让它存在！");
    // Has no text of its own: paintEvent draws the cross in this same rectangle, so the two must
    // move together.
    auto* close = transparent_label(this, ctl::kSplashClose, { 576, 8, 31, 24 }, "");
    QFont quote_font = quote->font();
    quote_font.setPointSize(13);
    quote->setFont(quote_font);
    quote->setStyleSheet(QStringLiteral("color: #ffffff;"));
    status->setStyleSheet(QStringLiteral("color: #ff0000;"));
    close->setCursor(Qt::PointingHandCursor);
    // A QLabel has no signal for a plain click, so eventFilter watches its mouse presses.
    close->installEventFilter(this);
    m_controls.add(status);
    m_controls.add(quote);
    m_controls.add(close);

    m_timer->setObjectName(QString::fromUtf8(ctl::kSplashTimer));
    m_timer->setInterval(4000);
    connect(m_timer, &QTimer::timeout, this, &SplashWindow::rotate_quote);
    // The first tick runs at once.
    rotate_quote();
    m_timer->start();
}

void SplashWindow::rotate_quote()
{
    m_controls.set_text(ctl::kSplashQuote, m_quotes.next());
}

SplashWindow::~SplashWindow()
{
    // The job holds this and sets m_checks_ended, so it must be stopped before the members go.
    stop_job(m_checks);
}

void SplashWindow::start_checks(std::function<void()> done)
{
    // The job reports through its own copy of the control set: the copy holds guarded
    // pointers to the labels, so a splash destroyed meanwhile leaves it writing nowhere
    // instead of into a freed window.
    auto controls = std::make_shared<ControlSet>(m_controls);
    m_checks = start_job([this, controls, done = std::move(done)] {
        discover_update_server(*controls);
        // Skipped when the splash was closed meanwhile: its close stopped this job.
        run_on_ui([this, &done] {
            // Set before done(), so that if done closes the splash, closeEvent does not take the
            // checks as still running and quit the program.
            m_checks_ended = true;
            done();
        });
    });
}

void SplashWindow::closeEvent(QCloseEvent* event)
{
    // Nothing here clears m_checks when the job ends, so the flag tells a finished job from a
    // running one. A splash whose checks were never started just closes.
    if (m_checks && !m_checks_ended) {
        stop_job(m_checks);
        QCoreApplication::quit();
    }
    QWidget::closeEvent(event);
}

bool SplashWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The type is tested first because the cast holds only for mouse events.
    if (event->type() == QEvent::MouseButtonPress
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton
        && watched == m_controls.find(ctl::kSplashClose)) {
        // The close area ends the program at once; nothing is saved.
        terminate_process(0);
    }
    return QWidget::eventFilter(watched, event);
}

void SplashWindow::paintEvent(QPaintEvent*)
{
    // The background picture: a night sky over an island, the product title, a film strip.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, height());
    sky.setColorAt(0.0, QColor(18, 24, 72));
    sky.setColorAt(0.6, QColor(52, 64, 150));
    sky.setColorAt(1.0, QColor(240, 150, 110));
    p.fillRect(rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    const QPoint stars[] = { { 40, 40 }, { 120, 90 }, { 210, 30 }, { 330, 70 }, { 450, 40 }, { 530, 110 },
        { 90, 170 }, { 480, 190 }, { 260, 140 }, { 380, 20 }, { 560, 60 }, { 160, 220 } };
    for (const auto& s : stars) {
        p.drawEllipse(s, 2, 2);
    }
    p.setBrush(QColor(255, 236, 180));
    p.drawEllipse(QPoint(500, 120), 34, 34);
    QPainterPath island;
    island.moveTo(60, 340);
    island.cubicTo(160, 250, 300, 230, 420, 300);
    island.cubicTo(480, 330, 540, 330, 580, 340);
    island.lineTo(60, 340);
    p.setBrush(QColor(24, 40, 60));
    p.drawPath(island);
    p.setBrush(QColor(0, 0, 0, 90));
    // The shade starts at the island's base line, 340, and lies under the status and quote labels.
    p.drawRect(0, 340, width(), height() - 340);
    p.setBrush(QColor(30, 30, 30));
    p.drawRect(0, 520, width(), 10);
    p.setBrush(QColor(220, 220, 220));
    // The holes start at 6 and repeat every 22 pixels; the last, at 600, ends at 610, exactly the
    // window's width.
    for (int x = 6; x < width(); x += 22) {
        p.drawRect(x, 523, 10, 4);
    }
    QFont title = font();
    title.setPointSize(34);
    title.setBold(true);
    p.setFont(title);
    // The shapes were drawn with no pen, but text is drawn with the pen and would not show without
    // one.
    p.setPen(QColor(255, 255, 255));
    p.drawText(QRect(0, 210, width(), 70), Qt::AlignCenter, QString::fromUtf8(app_info.product_title));
    QFont small = font();
    small.setPointSize(11);
    p.setFont(small);
    p.setPen(QColor(230, 230, 255));
    p.drawText(QRect(0, 280, width(), 30), Qt::AlignCenter,
        QStringLiteral("v ") + QString::fromLatin1(app_info.version));
    p.setPen(QColor(255, 255, 255));
    p.drawText(QRect(576, 8, 31, 24), Qt::AlignCenter, QStringLiteral("\u00d7"));
}

} // namespace xq
