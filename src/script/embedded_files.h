#pragma once
// The files carried inside the program: the preloaded library bundles (loaded in table order) and,
// for reference only, the manifest, lock file and bundle recipe they were built from. The table is
// generated at build time from scriptlib/.
#include <string_view>
#include <vector>

namespace tcd::script {

struct EmbeddedFile {
  std::string_view name;  // e.g. "packages/lodash.js"
  std::string_view text;  // pure ASCII; lives for the whole process
  bool load;              // a library bundle, available in every runtime
  /// Library bundles only: the text inside "(function(exports,module,define,window,global,self,
  /// require,globalThis){" ... "\n})", stored around it (text is a part of this).
  std::string_view as_function;
};

/// All embedded files, bundles first in load order.
const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace tcd::script
