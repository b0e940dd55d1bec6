#pragma once

#include <QDialog>
#include <filesystem>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// First start with no seed group installed: the user pastes the description
// a seed prints into a new group of their own, or goes on without seeds
// (rejected). A bad description is refused with the reason and the dialog
// stays open.
class ZLNewSeedGroupDialog : public QDialog
{
    Q_OBJECT

public:
    ZLNewSeedGroupDialog(std::filesystem::path ownSeedsFolder, QWidget* parent = nullptr);

    // The stored name of the group made; empty before.
    const std::string& createdGroup() const { return m_created; }
    QLineEdit* nameField() const { return m_name; }
    QPlainTextEdit* descriptionField() const { return m_description; }
    QLabel* reason() const { return m_reason; }
    QPushButton* createButton() const { return m_create; }
    QPushButton* withoutSeedsButton() const { return m_withoutSeeds; }

private:
    void create();

    std::filesystem::path m_folder;
    std::string m_created;
    QLineEdit* m_name;
    QPlainTextEdit* m_description;
    QLabel* m_reason;
    QPushButton* m_create;
    QPushButton* m_withoutSeeds;
};
