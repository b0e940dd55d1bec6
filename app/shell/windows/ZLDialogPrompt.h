#pragma once

#include "storage/ZLPrompt.h"

#include <QPointer>
#include <QWidget>

// The storage layer's questions (the broken database, the first-start
// questions) as modal message boxes: one button per answer in the request's
// order, Return gives the request's default, and Escape or closing the box
// gives "Cancel" when there is one, else the default.
class ZLDialogPrompt : public ZLPrompt
{
public:
    explicit ZLDialogPrompt(QWidget* parent = nullptr);

    // The window the boxes are modal to (none before the roster exists).
    void setParent(QWidget* parent) { m_parent = parent; }

    std::size_t ask(const ZLPromptRequest& request) override;

private:
    QPointer<QWidget> m_parent;
};
