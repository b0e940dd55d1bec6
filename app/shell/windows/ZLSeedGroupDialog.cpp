#include "ZLSeedGroupDialog.h"

#include <QInputDialog>
#include <QStringList>

ZLSeedGroupDialog::ZLSeedGroupDialog(QWidget* parent)
    : m_parent(parent)
{
}

std::optional<std::string> ZLSeedGroupDialog::chooseSeedGroup(
    const std::vector<std::string>& groups, std::string& refusal)
{
    QStringList items;
    for (const auto& group : groups) {
        items << QString::fromStdString(group);
    }
    bool ok = false;
    QString chosen = QInputDialog::getItem(
        m_parent, QStringLiteral("Seed group"), QStringLiteral("Connect through:"), items, 0, false, &ok);
    if (!ok) {
        refusal = "No seed group was chosen.";
        return std::nullopt;
    }
    return chosen.toStdString();
}
