// The receive task's frame loop over bytes that do not come from a socket (the script
// workbench): the same scanner, split step and parse step, with the frames handed back instead
// of written to the point pipeline.
#include "driver/frame_scanner.h"
#include "driver/parse_reader.h"
#include "driver/tcp_client.h"

namespace tcd::driver {

Error TcpClient::replay(std::function<Result<size_t>(std::span<uint8_t>)> read,
                        const std::function<void(const ReplayFrame&)>& on_frame) {
  for (script::ScriptVM* vm : {lazyRuntime(split_vm_), parse_vm_.get()}) {
    if (vm == nullptr) continue;  // built (and bound) when wanted
    if (Error e = vm->SetClient(this); e.failed()) return e;
  }
  FrameScanner scanner(
      max_buffer_size_, std::move(read),
      [this](std::span<const uint8_t> window, bool at_end) { return splitFunc(window, at_end); });
  ParseScratch scratch;
  scratch.want_text = true;
  for (;;) {
    auto frame = scanner.Next();
    if (!frame) break;
    // As on a connection: after a read error a frame still cut from the window is not parsed.
    if (scanner.err().failed() && !scanner.atEof()) break;
    scratch.clear();
    scratch.text.clear();
    scratch.results.resize(0);
    Error err = parse(*frame, scratch);
    // The answer as parse() read it: its JSON text.
    ReplayFrame out{*frame, scratch.text, err, {}};
    if (err.ok()) out.points = scratch.points();
    on_frame(out);
  }
  return scanner.err();
}

}  // namespace tcd::driver
