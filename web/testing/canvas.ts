// Node has no 2D canvas: a surface that measures an 8×16 cell and reads back blank pixels.

import type { Context2D } from '../terminal/glyphAtlas';

export const blankSurfaces = (w: number, h: number): Context2D =>
  ({
    font: '', textBaseline: 'top', fillStyle: '', globalAlpha: 1,
    measureText: () => ({ width: 7.2, fontBoundingBoxAscent: 12, fontBoundingBoxDescent: 3.5 }),
    setTransform() {}, clearRect() {}, fillRect() {}, fillText() {},
    getImageData: () => ({ data: new Uint8ClampedArray(w * h * 4) }),
  }) as unknown as Context2D;
