/*
 * Takes a group name and a seed description and stores them through ZLSeedGroupEditor. The create
 * button runs create(), which accepts the dialog once the editor has returned a group; the other
 * button rejects it. The created name is set just before acceptance, so it should be read after
 * that.
 */
#include "ZLNewSeedGroupDialog.h"

#include "storage/ZLSeedGroupEditor.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

ZLNewSeedGroupDialog::ZLNewSeedGroupDialog(std::filesystem::path ownSeedsFolder, QWidget* parent)
    : QDialog(parent)
    , m_folder(std::move(ownSeedsFolder))
    , m_name(new QLineEdit(QStringLiteral("my seeds"), this))
    , m_description(new QPlainTextEdit(this))
    , m_reason(new QLabel(this))
{
    setWindowTitle(tr("Seed Group"));
    auto* intro = new QLabel(tr("No seed group is installed. Friends are found through a seed: paste the "
                                "description a seed printed (ask whoever runs it) to make a group of your own, "
                                "or go on without seeds."),
        this);
    intro->setWordWrap(true);
    m_description->setPlaceholderText(
        QStringLiteral("{\"hashname\": \"…\", \"parts\": {…}, \"keys\": {…}, \"paths\": […]}"));
    m_reason->setWordWrap(true);
    m_reason->setStyleSheet(QStringLiteral("color: #b00020"));

    auto* form = new QFormLayout;
    form->addRow(tr("Group name:"), m_name);
    form->addRow(tr("Seed description:"), m_description);

    auto* buttons = new QDialogButtonBox(this);
    // ActionRole makes the box emit neither accepted nor rejected, so create() alone decides
    // whether this click closes the dialog.
    m_create = buttons->addButton(tr("Create Group"), QDialogButtonBox::ActionRole);
    m_withoutSeeds = buttons->addButton(tr("Go On Without Seeds"), QDialogButtonBox::RejectRole);
    m_create->setDefault(true);
    connect(m_create, &QPushButton::clicked, this, &ZLNewSeedGroupDialog::create);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(m_reason);
    layout->addWidget(buttons);
}

void ZLNewSeedGroupDialog::create()
{
    ZLSeedGroupEditor editor(m_folder);
    std::string error;
    auto group = editor.addSeed(m_name->text().toStdString(), m_description->toPlainText().toStdString(), error);
    if (!group) {
        // Both fields keep their contents, so the user can correct them and press the button
        // again.
        m_reason->setText(tr("Not added: %1").arg(QString::fromStdString(error)));
        return;
    }
    // Stored before accept(), whose signals may lead straight to code that reads it. It is the
    // editor's name for the group, not the typed text.
    m_created = *group;
    accept();
}
