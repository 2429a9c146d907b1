/*
 * Presents the views in a host widget to Qt's accessibility framework. Qt reaches a host through
 * an installed factory; the host's interface lists the views its view host reports and wraps a
 * view in an interface the first time that view is asked for. Those interfaces are registered with
 * Qt and remembered by id in one map shared by all hosts. When the views change, a host's entry is
 * dropped and its interfaces are deleted, so the next question builds them afresh. A wrapper holds
 * its view weakly and gives empty answers about it once it is gone.
 */
#include "ViewAccessible.hpp"

#include "platform/ui/qt/LayerPainter.hpp"
#include "platform/ui/qt/UiHostWidget.hpp"

#include <QAccessible>
#include <QWidget>
#include <QWindow>

namespace platform::ui::qt {

namespace {
// Interfaces registered per host and view; Qt owns them once registered.
std::map<const UiHostWidget*, std::map<const View*, QAccessible::Id>>& registry() {
    // The keys are raw addresses and keep nothing alive, so viewsChanged has to clear a host's
    // entry before an address can be reused by another view.
    static std::map<const UiHostWidget*, std::map<const View*, QAccessible::Id>> r;
    return r;
}

// Returning null for other objects leaves them to the other installed factories.
QAccessibleInterface* hostFactory(const QString&, QObject* object) {
    if (auto* host = qobject_cast<UiHostWidget*>(object)) return new UiHostAccessible(host);
    return nullptr;
}
}  // namespace

void installHostAccessibility() {
    // The UiHostWidget constructor calls this, so a second host finds the flag set and returns at
    // once.
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(&hostFactory);
}

// ---- A view ---------------------------------------------------------------------

bool ViewAccessible::isValid() const {
    // A live view is not enough: one that has moved to another host must no longer be answered for
    // here.
    View* v = view();
    return v && v->host() == &host_->viewHost();
}

// The handle is null until the top-level widget has a native window.
QWindow* ViewAccessible::window() const { return host_->window() ? host_->window()->windowHandle() : nullptr; }

QAccessibleInterface* ViewAccessible::parent() const { return QAccessible::queryAccessibleInterface(host_); }

QString ViewAccessible::text(QAccessible::Text t) const {
    View* v = view();
    if (!v) return {};
    switch (t) {
    case QAccessible::Name: return QString::fromStdString(v->accessibilityLabel);
    case QAccessible::Value: return QString::fromStdString(v->accessibilityValue);
    case QAccessible::Description:
    // Description and Help give the same text, and a view without help text falls back on its tool
    // tip.
    case QAccessible::Help: return QString::fromStdString(v->accessibilityHelp.empty() ? v->toolTip : v->accessibilityHelp);
    default: return {};
    }
}

QRect ViewAccessible::rect() const {
    View* v = view();
    if (!v) return {};
    const Rect inHost = v->convertRectToView(v->bounds(), nullptr);
    // The tree is y-up and Qt is y-down: in a host 200 points high, a view from y 20 to 50 gets
    // top 150 and height 30. Position and size are then rounded separately.
    const QRectF local = LayerPainter::toHost(inHost, host_->height());
    return QRect(host_->mapToGlobal(local.topLeft().toPoint()), local.size().toSize());
}

QAccessible::Role ViewAccessible::role() const {
    View* v = view();
    if (!v) return QAccessible::NoRole;
    switch (v->accessibilityRole) {
    case AccessibilityRole::none: return QAccessible::NoRole;
    case AccessibilityRole::group: return QAccessible::Grouping;
    case AccessibilityRole::button: return QAccessible::Button;
    case AccessibilityRole::staticText: return QAccessible::StaticText;
    case AccessibilityRole::slider: return QAccessible::Slider;
    case AccessibilityRole::image: return QAccessible::Graphic;
    case AccessibilityRole::progressIndicator: return QAccessible::ProgressBar;
    }
    // Reached when the value matches no case; having no default lets compilers warn about an
    // enumerator that was left out.
    return QAccessible::NoRole;
}

QAccessible::State ViewAccessible::state() const {
    QAccessible::State s;
    View* v = view();
    if (!v) {
        s.invalid = true;
        return s;
    }
    s.invisible = v->isHiddenOrHasHiddenAncestor();
    s.disabled = !v->isAccessibilityEnabled();
    return s;
}

void* ViewAccessible::interface_cast(QAccessible::InterfaceType type) {
    // The cast matters: with several base classes, the void pointer must hold the address of the
    // very base the caller will cast it back to.
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::ValueInterface) {
        View* v = view();
        if (v && v->accessibilityRange) return static_cast<QAccessibleValueInterface*>(this);
    }
    return nullptr;
}

namespace {
// Picks one number of the range by member pointer. An invalid QVariant answers when the view or
// its range has gone since the value interface was handed out.
QVariant rangePart(const View* v, double AccessibilityRange::*part) {
    if (!v || !v->accessibilityRange) return {};
    return QVariant((*v->accessibilityRange).*part);
}
}  // namespace

QVariant ViewAccessible::currentValue() const { return rangePart(view(), &AccessibilityRange::value); }
QVariant ViewAccessible::maximumValue() const { return rangePart(view(), &AccessibilityRange::maximum); }
QVariant ViewAccessible::minimumValue() const { return rangePart(view(), &AccessibilityRange::minimum); }
QVariant ViewAccessible::minimumStepSize() const { return rangePart(view(), &AccessibilityRange::step); }

QStringList ViewAccessible::actionNames() const {
    View* v = view();
    if (v && v->accessibilityRole == AccessibilityRole::button) return {pressAction()};
    if (v && v->accessibilityRole == AccessibilityRole::slider) return {increaseAction(), decreaseAction()};
    return {};
}

// Goes by the name alone; a name other than these three does nothing.
void ViewAccessible::doAction(const QString& actionName) {
    View* v = view();
    if (!v) return;
    if (actionName == pressAction()) v->accessibilityPerformPress();
    else if (actionName == increaseAction()) v->accessibilityPerformIncrement();
    else if (actionName == decreaseAction()) v->accessibilityPerformDecrement();
}

// ---- The host ---------------------------------------------------------------------

UiHostAccessible::UiHostAccessible(UiHostWidget* host) : QAccessibleWidget(host, QAccessible::Grouping) {}

QAccessibleInterface* UiHostAccessible::interfaceFor(View* view) const {
    auto* host = static_cast<UiHostWidget*>(widget());
    auto& ids = registry()[host];
    // Qt may no longer know a remembered id; then a new interface is made and its id replaces the
    // old one.
    if (auto it = ids.find(view); it != ids.end())
        if (QAccessibleInterface* existing = QAccessible::accessibleInterface(it->second)) return existing;
    auto* iface = new ViewAccessible(view->weak_from_this(), host);
    ids[view] = QAccessible::registerAccessibleInterface(iface);
    return iface;
}

int UiHostAccessible::childCount() const {
    return static_cast<int>(static_cast<UiHostWidget*>(widget())->viewHost().accessibleViews().size());
}

QAccessibleInterface* UiHostAccessible::child(int index) const {
    const auto views = static_cast<UiHostWidget*>(widget())->viewHost().accessibleViews();
    // The list is fetched anew on each call, so an index taken from an earlier list may be out of
    // range.
    if (index < 0 || index >= static_cast<int>(views.size())) return nullptr;
    return interfaceFor(views[static_cast<std::size_t>(index)]);
}

int UiHostAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* v = dynamic_cast<const ViewAccessible*>(child);
    if (!v) return -1;
    const auto views = static_cast<UiHostWidget*>(widget())->viewHost().accessibleViews();
    for (std::size_t i = 0; i < views.size(); ++i)
        if (views[i] == v->view()) return static_cast<int>(i);
    return -1;
}

QAccessibleInterface* UiHostAccessible::childAt(int x, int y) const {
    // Takes screen coordinates, as rect() gives them; where views overlap, the first in list order
    // wins.
    for (int i = 0; i < childCount(); ++i)
        if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
    return nullptr;
}

void UiHostAccessible::viewsChanged(UiHostWidget* host, bool notify) {
    // Uses find, as operator[] would add an empty entry for a host nobody has queried.
    auto it = registry().find(host);
    if (it != registry().end()) {
        for (const auto& [view, id] : it->second) QAccessible::deleteAccessibleInterface(id);
        registry().erase(it);
    }
    // Sent after the old interfaces are gone, so a client that asks for children in response gets
    // new ones. The host's destructor passes false, as there is nothing left to ask about.
    if (notify && QAccessible::isActive()) {
        QAccessibleEvent event(host, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

}  // namespace platform::ui::qt
