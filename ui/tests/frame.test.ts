// Work that waits for a frame: it runs once, at the frame or at the timer that stands in for a
// frame that does not come, and not at all once withdrawn.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextFrame } from "../src/frame";

let frames: (() => void)[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (f: () => void) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", (id: number) => (frames[id - 1] = () => {}));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const frame = () => frames.splice(0).forEach((f) => f());

describe("nextFrame", () => {
  it.each([
    ["the frame comes first", () => { frame(); vi.advanceTimersByTime(100); }],
    ["no frame comes", () => { vi.advanceTimersByTime(100); frame(); }],
  ])("runs once when %s", (_, happen) => {
    const draw = vi.fn();
    nextFrame(draw);
    expect(draw).not.toHaveBeenCalled();
    happen();
    expect(draw).toHaveBeenCalledTimes(1);
  });

  it("runs nothing once withdrawn", () => {
    const draw = vi.fn();
    nextFrame(draw)();
    vi.advanceTimersByTime(100);
    frame();
    expect(draw).not.toHaveBeenCalled();
  });
});
