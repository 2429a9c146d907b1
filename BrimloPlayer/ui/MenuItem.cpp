/*
 * Keeps what a menu item stands for on the Qt object itself: action and tag as dynamic properties,
 * represented text as the QAction's data, the identifier as the object name. Nothing is held
 * outside the item, so these values go when it does.
 */
#include "ui/MenuItem.hpp"

namespace menu_item {

namespace {
constexpr const char* kActionProperty = "qxAction";
constexpr const char* kTagProperty = "qxTag";
}  // namespace

void setAction(QAction& item, const char* action) { item.setProperty(kActionProperty, QString::fromUtf8(action)); }

std::string action(const QAction& item) { return item.property(kActionProperty).toString().toStdString(); }

void setTag(QAction& item, std::int64_t tag) { item.setProperty(kTagProperty, QVariant::fromValue<qlonglong>(tag)); }

std::int64_t tag(const QAction& item) {
    const QVariant v = item.property(kTagProperty);
    return v.isValid() ? v.toLongLong() : 0;
}

void setRepresentedString(QAction& item, const std::string& value) { item.setData(QString::fromStdString(value)); }

std::optional<std::string> representedString(const QAction& item) {
    const QVariant v = item.data();
    // Data of another type, or none, gives nullopt, while an empty string that was set comes back
    // as an empty string.
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString().toStdString();
}

void setIdentifier(QObject& itemOrMenu, const char* identifier) { itemOrMenu.setObjectName(QString::fromUtf8(identifier)); }

std::string identifier(const QObject& itemOrMenu) { return itemOrMenu.objectName().toStdString(); }

void setState(QAction& item, bool on) {
    // setChecked does nothing on an item that is not checkable, so this has to come first.
    item.setCheckable(true);
    item.setChecked(on);
}

bool state(const QAction& item) { return item.isCheckable() && item.isChecked(); }

QAction* add(QMenu& menu, const std::string& title, const char* action) {
    // Titles are plain text (file names among them): an ampersand is shown, never a mnemonic.
    QAction* item = menu.addAction(QString::fromStdString(title).replace('&', "&&"));
    if (action) setAction(*item, action);
    else item->setEnabled(false);
    return item;
}

}  // namespace menu_item
