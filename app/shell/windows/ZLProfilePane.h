#pragma once

#include "events/ZLEventSource.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class ZLController;

// The user's own profile: the names friends see, the picture, and the
// profile identity exported for a second device. Every change is stored at
// once and announced to friends, who fetch the profile again.
class ZLProfilePane : public QWidget
{
    Q_OBJECT

public:
    explicit ZLProfilePane(ZLController& controller, QWidget* parent = nullptr);

    // What the buttons do once the file dialogs have answered.
    // Scales the picture to the stored 64x64 PNG; false with `error` for a
    // file that is not a picture.
    bool setPicture(const QString& file, QString& error);
    // The sealed profile identity, written with permissions 0600.
    bool exportProfile(const QString& file, const QString& passphrase, QString& error);

    QLineEdit* nicknameField() const { return m_nickname; }
    QLineEdit* firstnameField() const { return m_firstname; }
    QLineEdit* lastnameField() const { return m_lastname; }

private:
    void storeNames();
    void showPicture();
    void choosePicture();
    void chooseExportFile();
    void profileChanged();

    ZLController& m_controller;
    ZLEventSource m_events;
    QLineEdit* m_nickname;
    QLineEdit* m_firstname;
    QLineEdit* m_lastname;
    QLabel* m_picture;
    QLabel* m_status;
};
