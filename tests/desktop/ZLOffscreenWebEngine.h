#pragma once

// What a test or benchmark process that shows the transcript page does
// before its QApplication exists: offscreen unless a platform is chosen
// (QT_QPA_PLATFORM), the browser engine's sandbox off (it cannot start for
// root, as in CI containers), the thtp scheme registered and GL contexts
// shared.

#include "ZLTranscriptProfile.h"

#include <QCoreApplication>

inline void prepareOffscreenWebEngine()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    ZLTranscriptProfile::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}
