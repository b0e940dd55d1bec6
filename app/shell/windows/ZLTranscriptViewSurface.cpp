#include "ZLTranscriptViewSurface.h"

#include "ZLTranscriptView.h"

ZLTranscriptViewSurface::ZLTranscriptViewSurface(ZLTranscriptProfile& profile, QWidget* parent)
    : m_view(new ZLTranscriptView(profile, parent))
{
}

ZLTranscript& ZLTranscriptViewSurface::transcript(const std::string& key)
{
    return m_view->transcript(key, this);
}

void ZLTranscriptViewSurface::showTranscript(const std::string& key)
{
    m_view->showTranscript(key);
}

void ZLTranscriptViewSurface::highlight(const std::string& text)
{
    m_view->highlight(text);
}

QWidget* ZLTranscriptViewSurface::widget()
{
    return m_view;
}

bool ZLTranscriptViewSurface::transcriptRequestsMetaData(const std::string&, const std::string&)
{
    return false;
}
