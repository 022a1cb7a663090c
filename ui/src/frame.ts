// Work that waits for the next frame, on the page's script thread. A window that is not shown,
// or one the engine is too busy to paint, gets no frames for a long while; a timer stands in for
// the frame then, so what waits for one is never held back.

/** Runs `draw` once, at the next frame or after 100 ms, whichever comes first; answers its withdrawal. */
export function nextFrame(draw: () => void): () => void {
  let raf = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => {
    cancelAnimationFrame(raf);
    clearTimeout(timer);
  };
  const once = () => {
    cancel();
    draw();
  };
  raf = requestAnimationFrame(once);
  timer = setTimeout(once, 100);
  return cancel;
}
