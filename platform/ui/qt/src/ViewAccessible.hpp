// Accessibility of a hosted view tree: the host widget's interface lists the
// tree's accessibility elements as its children; each child interface answers
// a view's role, label, value, help, place on screen and press action.
// Main thread only.
#pragma once

#include "platform/ui/View.hpp"

#include <QAccessibleActionInterface>
#include <QAccessibleWidget>

#include <map>
#include <memory>

namespace platform::ui::qt {

class UiHostWidget;

class ViewAccessible final : public QAccessibleInterface, public QAccessibleActionInterface, public QAccessibleValueInterface {
public:
    ViewAccessible(std::weak_ptr<View> view, UiHostWidget* host) : view_(std::move(view)), host_(host) {}

    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // A view with an accessibility range: its numbers (read-only: tools step it through the actions).
    QVariant currentValue() const override;
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override;

    View* view() const { return view_.lock().get(); }

private:
    std::weak_ptr<View> view_;
    UiHostWidget* host_;
};

class UiHostAccessible final : public QAccessibleWidget {
public:
    explicit UiHostAccessible(UiHostWidget* host);
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

    // Drops the cached child interfaces (the tree changed).
    static void viewsChanged(UiHostWidget* host, bool notify = true);

private:
    QAccessibleInterface* interfaceFor(View* view) const;
};

// Installs the accessibility factory for host widgets (once).
void installHostAccessibility();

}  // namespace platform::ui::qt
