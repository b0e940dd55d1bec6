/*
 * Answers both seed group questions by running a modal dialog on the stack and reading its result
 * before it is destroyed.
 */
#include "ZLSeedGroupDialog.h"

#include "ZLNewSeedGroupDialog.h"
#include "ZLSeedGroupListDialog.h"

ZLSeedGroupDialog::ZLSeedGroupDialog(QWidget* parent)
    : m_parent(parent)
{
}

std::optional<std::string> ZLSeedGroupDialog::chooseSeedGroup(
    const std::vector<std::string>& groups, std::string& refusal)
{
    ZLSeedGroupListDialog dialog(groups, m_parent);
    // An accepted dialog can still have no current row; chosen() is then empty and counts as no
    // choice.
    if (dialog.exec() != QDialog::Accepted || dialog.chosen().empty()) {
        refusal = "No seed group was chosen.";
        return std::nullopt;
    }
    return dialog.chosen();
}

std::optional<std::string> ZLSeedGroupDialog::createSeedGroup(const std::filesystem::path& ownSeedsFolder)
{
    ZLNewSeedGroupDialog dialog(ownSeedsFolder, m_parent);
    if (dialog.exec() != QDialog::Accepted || dialog.createdGroup().empty()) {
        return std::nullopt;
    }
    return dialog.createdGroup();
}
