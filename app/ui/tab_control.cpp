/*
 * Keeps the pages in m_pages at the same indexes as their tabs and shows only the current one. Tab
 * clicks and set_current end in the same loop, and the bar is raised over the pages, which would
 * otherwise cover it.
 */
#include "app/ui/tab_control.h"

#include <QFrame>
#include <QPainter>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>

namespace xq {

TabControl::TabControl(QWidget* parent)
    : QWidget(parent)
    , m_bar(new QTabBar(this))
{
    m_bar->setDrawBase(false);
    m_bar->setExpanding(false);
    connect(m_bar, &QTabBar::currentChanged, this, &TabControl::set_current);
}

QWidget* TabControl::add_page(const QString& title)
{
    // The frame below the tab row; the page itself is transparent and spans the whole control.
    auto* page = new QFrame(this);
    page->setFrameShape(QFrame::NoFrame);
    page->setGeometry(rect());
    m_pages.append(page);
    m_bar->addTab(title);
    // Adding a later tab leaves the current index as it was and emits nothing, so this call hides
    // the new page.
    set_current(m_bar->currentIndex());
    m_bar->raise();
    return page;
}

void TabControl::set_current(int index)
{
    if (m_bar->currentIndex() != index) {
        // Emits currentChanged, which calls set_current again with the indexes equal, and that
        // call switches the pages.
        m_bar->setCurrentIndex(index);
        return;
    }
    for (int i = 0; i < m_pages.size(); ++i) {
        m_pages[i]->setVisible(i == index);
    }
    m_bar->raise();
}

void TabControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    // The frame starts one pixel above the bar's lower edge, so the two overlap.
    const int top = m_bar->height() - 1;
    frame.rect = QRect(0, top, width(), height() - top);
    frame.tabBarSize = m_bar->size();
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

void TabControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_bar->setGeometry(0, 0, width(), m_bar->sizeHint().height());
    for (auto* page : m_pages) {
        page->setGeometry(rect());
    }
}

} // namespace xq
