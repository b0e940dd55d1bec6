/*
 * Turns a prompt request into a modal message box and blocks until it is answered. The answer is
 * an index into the request's buttons, so the buttons are kept in a list in that same order.
 */
#include "ZLDialogPrompt.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <vector>

ZLDialogPrompt::ZLDialogPrompt(QWidget* parent)
    : m_parent(parent)
{
}

std::size_t ZLDialogPrompt::ask(const ZLPromptRequest& request)
{
    QMessageBox box(m_parent.data());
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Zolan Messenger"));
    box.setText(QString::fromStdString(request.message));
    box.setInformativeText(QString::fromStdString(request.informativeText));
    std::vector<QPushButton*> buttons;
    QPushButton* cancel = nullptr;
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
        // Only this exact text counts as the cancel answer.
        const bool isCancel = request.buttons[i] == "Cancel";
        // The role only places the button where the desktop expects it.
        const QMessageBox::ButtonRole role = isCancel ? QMessageBox::RejectRole
            : i == 0                                  ? QMessageBox::AcceptRole
                                                      : QMessageBox::ActionRole;
        QPushButton* button = box.addButton(QString::fromStdString(request.buttons[i]), role);
        buttons.push_back(button);
        if (isCancel && !cancel) {
            cancel = button;
        }
    }
    if (buttons.empty()) {
        // Nothing to choose from: the box only tells, and the answer is the
        // default.
        box.addButton(QMessageBox::Ok);
        box.exec();
        // Handed back as it came, without a range check, since there are no buttons to check
        // against.
        return request.defaultButton;
    }
    // An out-of-range default falls back to the first button: with three buttons, 2 stays 2 but 5
    // becomes 0.
    const std::size_t fallback = request.defaultButton < buttons.size() ? request.defaultButton : 0;
    box.setDefaultButton(buttons[fallback]);
    box.setEscapeButton(cancel ? cancel : buttons[fallback]);
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return i;
        }
    }
    // Reached when the box ended without one of these buttons being clicked; it answers as Escape
    // would.
    return cancel ? static_cast<std::size_t>(std::find(buttons.begin(), buttons.end(), cancel) - buttons.begin())
                  : fallback;
}
