#pragma once

// SQLCipher's sqlite3.h declares the keying calls only with this defined.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>
