/*
 * Lists the seed groups under readable titles and gives back the stored name of the selected one.
 * Rows are added in the order of the group vector, so a row number is also an index into it.
 */
#include "ZLSeedGroupListDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

ZLSeedGroupListDialog::ZLSeedGroupListDialog(const std::vector<std::string>& groups, QWidget* parent)
    : QDialog(parent)
    , m_groups(groups)
    , m_list(new QListWidget(this))
{
    setWindowTitle(tr("Seed Group"));
    for (const auto& group : m_groups) {
        m_list->addItem(titleOf(group));
    }
    // Preselects the first group, so Choose works at once; an empty list keeps no current row.
    m_list->setCurrentRow(0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    QPushButton* choose = buttons->addButton(tr("Choose"), QDialogButtonBox::AcceptRole);
    choose->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Activating an item, as by a double-click or Enter, counts as Choose.
    connect(m_list, &QListWidget::itemActivated, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Zolan Messenger joins the network through the seeds of one group:"), this));
    layout->addWidget(m_list);
    layout->addWidget(buttons);
}

// Lowers everything first, then raises the first character after each space: "MY home" becomes "my
// home", then "My Home".
QString ZLSeedGroupListDialog::titleOf(const std::string& group)
{
    QString title = QString::fromStdString(group).toLower();
    bool wordStart = true;
    for (QChar& c : title) {
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return title;
}

std::string ZLSeedGroupListDialog::chosen() const
{
    const int row = m_list->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= m_groups.size()) {
        return {};
    }
    return m_groups[static_cast<std::size_t>(row)];
}
