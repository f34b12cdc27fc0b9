import { describe, expect, it } from "vitest";
import { positionToRate, rateToPosition, rateToSave } from "../narration/narration-panel";
import { ASPECT_RATIOS, ratioOutline } from "./aspect-ratio-picker";
import { moveShot } from "./storyboard-tab";

describe("moveShot", () => {
  const list = [{ id: "1" }, { id: "2" }, { id: "3" }];
  const ids = (l: { id: string }[] | null) => l && l.map((s) => s.id).join("");

  it("puts a shot moved down after its target and one moved up before it", () => {
    expect(ids(moveShot(list, "1", "3"))).toBe("231");
    expect(ids(moveShot(list, "1", "2"))).toBe("213");
    expect(ids(moveShot(list, "3", "1"))).toBe("312");
    expect(ids(moveShot(list, "3", "2"))).toBe("132");
  });

  it("does nothing on its own card or with a shot that has gone", () => {
    expect(moveShot(list, "2", "2")).toBeNull();
    expect(moveShot(list, "9", "2")).toBeNull();
    expect(moveShot(list, "2", "9")).toBeNull();
  });
});

describe("ratioOutline", () => {
  it("gives the longer side 28 px and the other rounded half up", () => {
    const sizes = Object.fromEntries(ASPECT_RATIOS.map((r) => [r, ratioOutline(r)]));
    expect(sizes).toEqual({
      "21:9": { width: 28, height: 12 },
      "16:9": { width: 28, height: 16 },
      "3:2": { width: 28, height: 19 },
      "4:3": { width: 28, height: 21 },
      "1:1": { width: 28, height: 28 },
      "3:4": { width: 21, height: 28 },
      "2:3": { width: 19, height: 28 },
      "9:16": { width: 16, height: 28 },
    });
    expect(ratioOutline("10:1")).toEqual({ width: 28, height: 4 });
  });
});

describe("the speech-rate slider", () => {
  it("maps −50…0 onto its left half and 0…100 onto its right half", () => {
    expect([-50, -1, 0, 1, 100].map(rateToPosition)).toEqual([-100, -2, 0, 1, 100]);
    expect([-100, -3, -1, 0, 37, 100].map(positionToRate).map((r) => r + 0)).toEqual([-50, -1, 0, 0, 37, 100]);
  });

  it("saves whole numbers within −50…100", () => {
    expect([-80, -50, -0.5, 12.5, 250].map(rateToSave).map((r) => r + 0)).toEqual([-50, -50, 0, 13, 100]);
  });
});
