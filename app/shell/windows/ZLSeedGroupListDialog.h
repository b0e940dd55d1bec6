#pragma once

#include <QDialog>
#include <string>
#include <vector>

class QListWidget;

// The installed seed groups to choose from, each titled with its words
// capitalised; Choose stores nothing itself, the caller takes `chosen()`.
class ZLSeedGroupListDialog : public QDialog
{
    Q_OBJECT

public:
    ZLSeedGroupListDialog(const std::vector<std::string>& groups, QWidget* parent = nullptr);

    // "my home seeds" -> "My Home Seeds": groups are stored in lower case.
    static QString titleOf(const std::string& group);
    // The chosen group's stored name; empty before a choice.
    std::string chosen() const;
    QListWidget* list() const { return m_list; }

private:
    std::vector<std::string> m_groups;
    QListWidget* m_list;
};
