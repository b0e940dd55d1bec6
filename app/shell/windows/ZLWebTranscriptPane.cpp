#include "ZLWebTranscriptPane.h"

#include "ZLTranscriptView.h"

#include <QWebEnginePage>

ZLWebTranscriptPane::ZLWebTranscriptPane(ZLTranscriptProfile& profile)
    : m_view(std::make_unique<ZLTranscriptView>(profile))
{
}

ZLWebTranscriptPane::~ZLWebTranscriptPane() = default;

QWidget* ZLWebTranscriptPane::widget()
{
    return m_view.get();
}

ZLTranscript& ZLWebTranscriptPane::transcript(const std::string& key, ZLTranscriptDelegate* delegate)
{
    return m_view->transcript(key, delegate);
}

void ZLWebTranscriptPane::removeTranscript(const std::string& key)
{
    m_view->removeTranscript(key);
}

void ZLWebTranscriptPane::showTranscript(const std::string& key)
{
    m_view->showTranscript(key);
}

bool ZLWebTranscriptPane::copySelection()
{
    QWebEnginePage* page = m_view->page();
    if (!page || !page->hasSelection()) {
        return false;
    }
    page->triggerAction(QWebEnginePage::Copy);
    page->triggerAction(QWebEnginePage::Unselect);
    return true;
}
