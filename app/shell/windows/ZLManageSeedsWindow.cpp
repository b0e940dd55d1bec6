/*
 * Lets the user choose the seed group in use and edit the seeds of their own groups. The first
 * list is filled from the database controller, the second and its seeds from a ZLSeedGroupEditor
 * made afresh on the own-seeds folder for each operation. A successful add or remove goes through
 * reloadSeeds(), which rebuilds the peers table before it connects and refills the lists. Choosing
 * a group sets it in the database controller and then connects. A refused action leaves its reason
 * in the status label and returns false.
 */
#include "ZLManageSeedsWindow.h"

#include "ZLSeedGroupListDialog.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"
#include "storage/ZLSeedGroupEditor.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

// The event source is initialised through friendsController(), which is dereferenced here, so the
// controller must have one before this window is made.
ZLManageSeedsWindow::ZLManageSeedsWindow(ZLController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_controller(controller)
    , m_events(controller.friendsController()->app().notificationCenter(), "ZLManageSeedsWindow", this)
    , m_inUse(new QComboBox(this))
    , m_own(new QComboBox(this))
    , m_seeds(new QListWidget(this))
    , m_description(new QPlainTextEdit(this))
    , m_status(new QLabel(this))
{
    setWindowTitle(tr("Seed Groups"));
    m_own->setEditable(true);
    // Pressing Enter on a new name does not add it to the list; it is listed once the editor
    // reports such a group and fillGroups() runs.
    m_own->setInsertPolicy(QComboBox::NoInsert);
    m_own->lineEdit()->setPlaceholderText(tr("a new group's name"));
    m_description->setPlaceholderText(tr("Paste the description a seed printed"));
    m_description->setMaximumHeight(90);
    m_status->setWordWrap(true);

    auto* use = new QPushButton(tr("Use"), this);
    connect(use, &QPushButton::clicked, this, [this] {
        if (m_inUse->currentIndex() >= 0) {
            // The item's data holds the stored group name; the visible text is a title made from
            // it and would not do as a key.
            useGroup(m_inUse->currentData().toString().toStdString());
        }
    });
    auto* useRow = new QHBoxLayout;
    useRow->addWidget(m_inUse, 1);
    useRow->addWidget(use);

    auto* add = new QPushButton(tr("Add Seed"), this);
    connect(add, &QPushButton::clicked, this, [this] { addSeed(m_own->currentText(), m_description->toPlainText()); });
    auto* remove = new QPushButton(tr("Remove Seed"), this);
    connect(remove, &QPushButton::clicked, this, [this] {
        if (auto* item = m_seeds->currentItem()) {
            removeSeed(m_own->currentText().toStdString(), item->text().toStdString());
        }
    });
    // The field is editable, so this runs on each typed character as well as on a choice from the
    // list.
    connect(m_own, &QComboBox::currentTextChanged, this, &ZLManageSeedsWindow::fillSeeds);

    auto* own = new QGroupBox(tr("Your groups"), this);
    auto* ownForm = new QFormLayout(own);
    ownForm->addRow(tr("Group:"), m_own);
    ownForm->addRow(tr("Seeds:"), m_seeds);
    ownForm->addRow(tr("New seed:"), m_description);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch();
    ownForm->addRow(buttons);

    auto* layout = new QVBoxLayout(this);
    auto* inUseForm = new QFormLayout;
    inUseForm->addRow(tr("Group in use:"), useRow);
    layout->addLayout(inUseForm);
    layout->addWidget(own);
    layout->addWidget(m_status);

    auto* close = new QShortcut(QKeySequence::Close, this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
    fillGroups();
}

void ZLManageSeedsWindow::fillGroups()
{
    ZLDatabaseController& db = *m_controller.databaseController();
    ZLSeedGroupEditor editor(m_controller.ownSeedsFolder());
    // Read before the list is cleared, since clearing an editable combo box also wipes its text.
    const QString ownText = m_own->currentText();
    {
        const QSignalBlocker quiet(m_inUse);
        m_inUse->clear();
        for (const auto& group : db.peerGroups()) {
            m_inUse->addItem(ZLSeedGroupListDialog::titleOf(group), QString::fromStdString(group));
        }
        if (const auto& current = db.peerGroup()) {
            // A group that is not listed gives index -1, which selects nothing, and the Use button
            // then does nothing.
            m_inUse->setCurrentIndex(m_inUse->findData(QString::fromStdString(*current)));
        }
    }
    {
        // Without the blocker, clearing and refilling would run fillSeeds() for passing texts.
        const QSignalBlocker quiet(m_own);
        m_own->clear();
        for (const auto& group : editor.groups()) {
            m_own->addItem(QString::fromStdString(group));
        }
        // Typed text survives a refill, and an empty field falls back to the first group. With
        // groups "a" and "b" and the text "c", the field stays "c".
        m_own->setCurrentText(ownText.isEmpty() && m_own->count() > 0 ? m_own->itemText(0) : ownText);
    }
    // Called directly because the text changes above were made with signals blocked.
    fillSeeds();
}

void ZLManageSeedsWindow::fillSeeds()
{
    m_seeds->clear();
    ZLSeedGroupEditor editor(m_controller.ownSeedsFolder());
    const std::string group = m_own->currentText().toStdString();
    // A half-typed or new name is no error: the list stays empty and the status is left alone.
    if (!editor.hasGroup(group)) {
        return;
    }
    std::string error;
    if (auto seeds = editor.seeds(group, error)) {
        for (const auto& hashname : *seeds) {
            m_seeds->addItem(QString::fromStdString(hashname));
        }
    } else {
        m_status->setText(QString::fromStdString(error));
    }
}

void ZLManageSeedsWindow::reloadSeeds()
{
    // The peers table is rebuilt from every group file, then the group in
    // use is contacted again: lines to seeds already reached stay as they are.
    ZLDatabaseController& db = *m_controller.databaseController();
    db.populatePeers();
    // Without a switch nothing is contacted, and none is started here, unlike in useGroup().
    if (m_controller.thSwitch()) {
        m_controller.establishSeedConnections();
    }
    fillGroups();
}

bool ZLManageSeedsWindow::useGroup(const std::string& group)
{
    m_events.methodCall("groupSelected:");
    ZLDatabaseController& db = *m_controller.databaseController();
    const auto groups = db.peerGroups();
    // The name is checked against the database again, since a caller may pass one that is not in
    // the list.
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) {
        m_status->setText(tr("The group %1 holds no usable seed.").arg(ZLSeedGroupListDialog::titleOf(group)));
        return false;
    }
    // The group is set before connecting because neither connecting call below is told which group
    // to use.
    db.setPeerGroup(group);
    db.setConfigValue(group, "peerGroup");
    m_events.info("groupSelected:", "seed group {} chosen", group);
    // An existing switch is kept and just contacts the seeds; otherwise the network is started
    // first.
    if (m_controller.thSwitch()) {
        m_controller.establishSeedConnections();
    } else {
        m_controller.initTelehash();
    }
    m_status->setText(tr("Connecting through %1.").arg(ZLSeedGroupListDialog::titleOf(group)));
    fillGroups();
    return true;
}

bool ZLManageSeedsWindow::addSeed(const QString& group, const QString& description)
{
    ZLSeedGroupEditor editor(m_controller.ownSeedsFolder());
    std::string error;
    auto added = editor.addSeed(group.toStdString(), description.toStdString(), error);
    // On refusal the pasted description stays in its field, so it can be corrected and tried
    // again.
    if (!added) {
        m_events.warning("addSeed:", "seed refused: {}", error);
        m_status->setText(tr("Not added: %1").arg(QString::fromStdString(error)));
        return false;
    }
    m_description->clear();
    // The name the editor returned is shown, not the typed one; fillGroups() keeps the field's
    // text, so the refilled list stays on this group.
    m_own->setCurrentText(QString::fromStdString(*added));
    m_status->setText(tr("Seed added to %1.").arg(ZLSeedGroupListDialog::titleOf(*added)));
    reloadSeeds();
    return true;
}

bool ZLManageSeedsWindow::removeSeed(const std::string& group, const std::string& hashname)
{
    ZLSeedGroupEditor editor(m_controller.ownSeedsFolder());
    std::string error;
    if (!editor.removeSeed(group, hashname, error)) {
        m_status->setText(tr("Not removed: %1").arg(QString::fromStdString(error)));
        return false;
    }
    // Set before the reload, so that an error fillSeeds() meets while reading replaces it and
    // stays visible.
    m_status->setText(tr("Seed removed."));
    reloadSeeds();
    return true;
}
