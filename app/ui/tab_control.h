#pragma once
// A tab control whose pages cover its whole area, so that the controls on a page are placed
// relative to the tab control itself (below its tab row), as the window layout gives them.

#include <QWidget>

class QTabBar;

namespace xq {

class TabControl : public QWidget {
    Q_OBJECT
public:
    explicit TabControl(QWidget* parent = nullptr);
    // Adds a page and returns it; controls are created with the page as parent.
    QWidget* add_page(const QString& title);
    QTabBar* bar() const { return m_bar; }
    void set_current(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QTabBar* m_bar;
    QList<QWidget*> m_pages;
};

} // namespace xq
