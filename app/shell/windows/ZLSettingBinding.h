#pragma once

#include <QObject>
#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class ZLDatabaseController;

// Ties one control to one setting: the control shows the stored value and
// every change is written at once, so the preferences need no OK button.
// Owned by its control.
class ZLSettingBinding : public QObject
{
    Q_OBJECT

public:
    using Changed = std::function<void()>;

    // On unless the setting is exactly "NO" (a missing setting shows on);
    // stores "YES" or "NO".
    ZLSettingBinding(QCheckBox* box, ZLDatabaseController& database, std::string key, Changed changed = {});
    // Each item's data is the value it stores; a value no item holds selects
    // `fallbackIndex`.
    ZLSettingBinding(
        QComboBox* menu, ZLDatabaseController& database, std::string key, int fallbackIndex, Changed changed = {});

private:
    void store(const std::string& value);

    ZLDatabaseController& m_database;
    std::string m_key;
    Changed m_changed;
};
