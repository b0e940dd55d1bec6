/*
 * Lets the user edit their names and picture and export their profile key sealed with a
 * passphrase. Names and picture are compared with or read from the database record, written back
 * to it, and then announced through profileChanged to friends and to other windows. The export is
 * separate: chooseExportFile collects passphrase and file name, and exportProfile seals the key
 * and writes the file. Failures of all three end as text in the status label.
 */
#include "ZLProfilePane.h"

#include "THNodeContext.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"
#include "storage/ZLAtomicFile.h"
#include "storage/ZLKeychainController.h"
#include "storage/ZLProfileExport.h"

#include <QBuffer>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <sodium.h>

namespace {

// Used for the label as well as the stored image, so the picture fills its frame without scaling.
constexpr int kPictureSide = 64;

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

} // namespace

ZLProfilePane::ZLProfilePane(ZLController& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_events(controller.friendsController()->app().notificationCenter(), "ZLProfilePane", this)
    , m_nickname(new QLineEdit(this))
    , m_firstname(new QLineEdit(this))
    , m_lastname(new QLineEdit(this))
    , m_picture(new QLabel(this))
    , m_status(new QLabel(this))
{
    const auto& me = m_controller.databaseController()->me();
    m_nickname->setText(text(me.nickname));
    m_firstname->setText(text(me.firstname));
    m_lastname->setText(text(me.lastname));
    for (QLineEdit* field : { m_nickname, m_firstname, m_lastname }) {
        // This fires on Return and on loss of focus, also when nothing was typed; storeNames sorts
        // out those cases.
        connect(field, &QLineEdit::editingFinished, this, &ZLProfilePane::storeNames);
    }

    m_picture->setFixedSize(kPictureSide, kPictureSide);
    m_picture->setFrameShape(QFrame::StyledPanel);
    m_picture->setAlignment(Qt::AlignCenter);
    showPicture();
    auto* choose = new QPushButton(tr("Choose Picture…"), this);
    connect(choose, &QPushButton::clicked, this, &ZLProfilePane::choosePicture);
    auto* pictureRow = new QHBoxLayout;
    pictureRow->addWidget(m_picture);
    pictureRow->addWidget(choose);
    pictureRow->addStretch();

    auto* form = new QFormLayout;
    form->addRow(tr("Picture:"), pictureRow);
    form->addRow(tr("Nickname:"), m_nickname);
    form->addRow(tr("First name:"), m_firstname);
    form->addRow(tr("Last name:"), m_lastname);

    auto* exportButton = new QPushButton(tr("Export Profile for Another Device…"), this);
    exportButton->setToolTip(tr("Your profile key, sealed with a passphrase, for a second device of yours"));
    connect(exportButton, &QPushButton::clicked, this, &ZLProfilePane::chooseExportFile);
    m_status->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(exportButton, 0, Qt::AlignLeft);
    layout->addWidget(m_status);
    layout->addStretch();
}

void ZLProfilePane::storeNames()
{
    ZLDatabaseController& db = *m_controller.databaseController();
    const auto& me = db.me();
    const std::string nickname = m_nickname->text().trimmed().toStdString();
    const std::string firstname = m_firstname->text().trimmed().toStdString();
    const std::string lastname = m_lastname->text().trimmed().toStdString();
    // Compared after trimming, so "Ann " against a stored "Ann" counts as no change. Without this
    // return, merely tabbing through the fields would write the profile and notify every friend.
    if (nickname == me.nickname && firstname == me.firstname && lastname == me.lastname) {
        return;
    }
    m_events.methodCall("didChangeValueForKey:");
    m_events.info("didChangeValueForKey:", "profile data updated");
    // The order here is first name, last name, nickname, unlike the order of the fields. All three
    // are strings, so the compiler wouldn't notice a swap.
    if (!db.setMyProfile(firstname, lastname, nickname)) {
        m_status->setText(tr("The profile could not be saved."));
        return;
    }
    profileChanged();
}

// To be called only after the database has accepted the change, as storeNames and setPicture do; a
// failed write returns before it and announces nothing.
void ZLProfilePane::profileChanged()
{
    // Friends are told over their device channels and fetch the profile.
    if (auto* friends = m_controller.friendsController()) {
        friends->myProfileUpdated();
        // Windows showing the user's own profile refresh.
        friends->app().notificationCenter().post("profileUpdated", this, "ZLProfilePane");
    }
}

void ZLProfilePane::showPicture()
{
    const auto& thumbnail = m_controller.databaseController()->me().thumbnail;
    QPixmap pixmap;
    // An empty thumbnail and one that can't be decoded are treated alike: the label says "None".
    if (!thumbnail.empty()
        && pixmap.loadFromData(reinterpret_cast<const uchar*>(thumbnail.data()), static_cast<uint>(thumbnail.size()))) {
        m_picture->setPixmap(pixmap);
    } else {
        m_picture->setText(tr("None"));
    }
}

// Reads, scales and stores the picture, and reports failure through the result and error. Either
// failure returns before the label is redrawn or friends are told.
bool ZLProfilePane::setPicture(const QString& file, QString& error)
{
    m_events.methodCall("pictureTakerDidEnd:code:contextInfo:");
    QImageReader reader(file);
    QImage image = reader.read();
    if (image.isNull()) {
        error = tr("%1 is not a picture: %2").arg(file, reader.errorString());
        return false;
    }
    // The stored picture is 64 by 64, stretched rather than cropped, like
    // every picture friends show.
    QImage scaled = image.scaled(kPictureSide, kPictureSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Whatever format the file had, the picture is encoded as PNG in memory, and those bytes are
    // what the database gets.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    scaled.save(&buffer, "PNG");
    THBytes bytes(png.begin(), png.end());
    if (!m_controller.databaseController()->setMyThumbnail(THByteView(bytes))) {
        error = tr("The picture could not be saved.");
        return false;
    }
    // Reads the thumbnail back from the database record, so the pane shows what was stored and not
    // the chosen file.
    showPicture();
    profileChanged();
    return true;
}

void ZLProfilePane::choosePicture()
{
    const QString file = QFileDialog::getOpenFileName(
        this, tr("Choose a Picture"), QString(), tr("Pictures (*.png *.jpg *.jpeg *.gif *.bmp *.webp)"));
    if (file.isEmpty()) {
        return;
    }
    QString error;
    // Success clears the label, and with it the message of an earlier attempt.
    m_status->setText(setPicture(file, error) ? QString() : error);
}

bool ZLProfilePane::exportProfile(const QString& file, const QString& passphrase, QString& error)
{
    m_events.methodCall("exportProfile:");
    ZLKeychainController& keychain = m_controller.keychain();
    ZLIdentityDocument profile;
    profile.publicKey = keychain.publicKey();
    profile.privateKey = keychain.privateKey();
    profile.devices = keychain.devices();
    std::string why;
    // The view passed below points into this array, so it must live until the call returns. Its
    // size counts UTF-8 bytes, not characters: "é" typed as one character counts as 2.
    const QByteArray secret = passphrase.toUtf8();
    auto sealed = ZLProfileExport::exportProfile(profile, std::string_view(secret.constData(), secret.size()),
        m_controller.friendsController()->app().node().random(), &why);
    // The copy of the private key is wiped as soon as the sealing is done, and before the check
    // below, so that the failure path is covered too.
    sodium_memzero(profile.privateKey.data(), profile.privateKey.size());
    if (!sealed) {
        error = text(why);
        return false;
    }
    // Mode 0600 lets only the file's owner read and write it.
    if (!ZLAtomicFile::write(file.toStdString(), *sealed, 0600, why)) {
        m_events.error("exportProfile:", "{}", why);
        error = text(why);
        return false;
    }
    m_events.info("exportProfile:", "profile exported to {}", file.toStdString());
    return true;
}

// Asks for the passphrase, its repetition and the file, in that order. Cancelling a dialog ends
// the export without a message, and nothing is written before the last answer.
void ZLProfilePane::chooseExportFile()
{
    bool ok = false;
    const QString passphrase = QInputDialog::getText(this, tr("Export Profile"),
        tr("A passphrase to seal the profile with (asked again on the other device):"), QLineEdit::Password, QString(),
        &ok);
    if (!ok) {
        return;
    }
    // A cancelled dialog also gives an empty text, so ok has to be looked at first; here the user
    // confirmed an empty passphrase.
    if (passphrase.isEmpty()) {
        m_status->setText(tr("The profile is exported only with a passphrase."));
        return;
    }
    const QString again = QInputDialog::getText(
        this, tr("Export Profile"), tr("The same passphrase again:"), QLineEdit::Password, QString(), &ok);
    if (!ok) {
        return;
    }
    // The input is masked, so a typing slip would go unseen and leave a file that the intended
    // passphrase can't open.
    if (again != passphrase) {
        m_status->setText(tr("The two passphrases differ; nothing was exported."));
        return;
    }
    const QString file = QFileDialog::getSaveFileName(
        this, tr("Export Profile"), QStringLiteral("profile.zolan"), tr("Zolan profiles (*.zolan)"));
    if (file.isEmpty()) {
        return;
    }
    QString error;
    // The condition runs the export before either branch is evaluated, so error already holds the
    // reason when it is chosen.
    m_status->setText(exportProfile(file, passphrase, error)
            ? tr("Exported to %1. Import it on the other device before that device's first start.").arg(file)
            : error);
}
