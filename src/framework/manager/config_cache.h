#pragma once
// Which device belongs to which device table, as the last start request listed them. There is one
// such cache per process, owned by the application and shared with the point pipeline; the
// manager client only refills it.
#include "framework/pipeline/caches.h"

namespace tcd::manager {

using ConfigCache = pipeline::ConfigCache;

}  // namespace tcd::manager
