#pragma once
// Handing memory back to the system after buffers kept for reuse were let go.
namespace tcd {

/// Buffers kept for reuse were let go (after a burst). Freed blocks stay in malloc's arenas,
/// among blocks still in use, so the process keeps that memory unless it trims: a few seconds
/// later one trim hands back whatever malloc holds free, for all the releases of that while
/// (a trim walks every arena under its lock: one per release would stall the hot path), at
/// most one per 10 s. Any thread; never blocks.
void NoteMemoryReleased();

}  // namespace tcd
