// The start page's spotlight follows the pointer: a pointer at the left edge
// swings its foot 32° to the left (a clockwise turn), at the right edge 32° to
// the right, on the centre line it hangs straight down.
export const SPOTLIGHT_MAX_DEG = 32;

export function spotlightAngle(pointerX: number, windowWidth: number): number {
  const half = windowWidth / 2;
  if (half === 0) return 0;
  const angle = (-SPOTLIGHT_MAX_DEG * (pointerX - half)) / half;
  return Math.max(-SPOTLIGHT_MAX_DEG, Math.min(SPOTLIGHT_MAX_DEG, angle)) || 0;
}
