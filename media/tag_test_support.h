// The tag handler tests' support now lives in testing/audio_tags.h; this name stays for the
// tests that still include it.
#pragma once

#include "testing/audio_tags.h"
