/*
 * Loads a stored setting into a control, then writes each change of the control back to the
 * database and calls the optional callback.
 */
#include "ZLSettingBinding.h"

#include "storage/ZLDatabaseController.h"

#include <QCheckBox>
#include <QComboBox>

ZLSettingBinding::ZLSettingBinding(QCheckBox* box, ZLDatabaseController& database, std::string key, Changed changed)
    : QObject(box)
    , m_database(database)
    , m_key(std::move(key))
    , m_changed(std::move(changed))
{
    // The box is set before the signal is connected, so loading does not store anything.
    box->setChecked(m_database.getConfigValueForKey(m_key).value_or("") != "NO");
    connect(box, &QCheckBox::toggled, this, [this](bool on) { store(on ? "YES" : "NO"); });
}

ZLSettingBinding::ZLSettingBinding(
    QComboBox* menu, ZLDatabaseController& database, std::string key, int fallbackIndex, Changed changed)
    : QObject(menu)
    , m_database(database)
    , m_key(std::move(key))
    , m_changed(std::move(changed))
{
    const auto stored = m_database.getConfigValueForKey(m_key);
    // An index of -1 stands for both a missing setting and an unknown value. The fallback is only
    // shown; the database keeps what it had.
    const int index = stored ? menu->findData(QString::fromStdString(*stored)) : -1;
    menu->setCurrentIndex(index >= 0 ? index : fallbackIndex);
    connect(menu, &QComboBox::currentIndexChanged, this,
        [this, menu](int chosen) { store(menu->itemData(chosen).toString().toStdString()); });
}

void ZLSettingBinding::store(const std::string& value)
{
    m_database.setConfigValue(value, m_key);
    if (m_changed) {
        m_changed();
    }
}
