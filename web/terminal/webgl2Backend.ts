// WebGL 2 backend: one instanced draw of all cells per viewport plus one for its decorations;
// only the rows that changed are uploaded. The drawing buffer is kept, so a frame that changed a
// few rows draws just those rows' cells under a scissor.

import type { TextureAdapter, TextureProvider } from './glyphAtlas';
import { BYTES_PER_CELL, WORDS_PER_DECORATION, clipRuns, engineOf, type AtlasBinding, type ClipRun, type AtlasInfo, type BackendHooks, type BackendInfo, type RenderBackend, type ViewportDraw } from './renderBackend';

const CELL_VS = `#version 300 es
layout(location = 0) in uvec2 aCell;
uniform vec2 uOrigin;
uniform vec2 uCell;
uniform vec2 uCanvas;
uniform vec2 uAtlasSize;
uniform vec2 uAtlasCell;
uniform uint uCols;
uniform uint uAtlasCols;
uniform uint uFirst;
flat out uvec2 vCell;
out vec2 vUv;
out vec2 vLocal;
const vec2 CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
void main() {
  vec2 q = CORNERS[gl_VertexID];
  uint i = uint(gl_InstanceID) + uFirst;
  vec2 cell = vec2(float(i % uCols), float(i / uCols));
  vec2 pos = uOrigin + (cell + q) * uCell;
  gl_Position = vec4(pos.x / uCanvas.x * 2.0 - 1.0, -(pos.y / uCanvas.y * 2.0 - 1.0), 0.0, 1.0);
  vec2 tile = vec2(float(aCell.x % uAtlasCols), float(aCell.x / uAtlasCols));
  vUv = (tile + q) * uAtlasCell / uAtlasSize;
  vLocal = q;
  vCell = aCell;
}`;

const CELL_FS = `#version 300 es
precision highp float;
// Cells pack 32-bit words; a fragment shader's default int precision may be 16 bits.
precision highp int;
uniform sampler2D uAtlas;
uniform sampler2D uPalette;
uniform vec2 uCell;
uniform uint uSelection;
uniform int uDebug;
flat in uvec2 vCell;
in vec2 vUv;
in vec2 vLocal;
out vec4 outColor;
vec3 pal(uint s) { return texture(uPalette, (vec2(float(s % 64u), float(s / 64u)) + 0.5) / 64.0).rgb; }
void main() {
  if (uDebug == 1) { outColor = vec4(1, 0, 1, 1); return; }
  uint attrs = vCell.y >> 24;
  uint fg = vCell.y & 4095u;
  uint bg = (vCell.y >> 12) & 4095u;
  if ((attrs & 8u) != 0u) { uint t = fg; fg = bg; bg = t; }
  if ((attrs & 64u) != 0u) bg = uSelection;
  vec3 fgc = pal(fg);
  vec3 c = pal(bg);
  if (vCell.x != 0u) {
    float a = texture(uAtlas, vUv).r;
    if ((attrs & 16u) != 0u) a *= 0.5;
    if (uDebug == 2 && a > 0.0) { outColor = vec4(1, 0, 1, 1); return; }
    c = mix(c, fgc, a);
  }
  if ((attrs & 4u) != 0u && vLocal.y > (uCell.y - 1.5) / uCell.y) c = fgc;
  if ((attrs & 32u) != 0u && abs(vLocal.y - 0.5) < 0.5 / uCell.y) c = fgc;
  outColor = vec4(c, 1.0);
}`;

const DECO_VS = `#version 300 es
layout(location = 0) in uvec4 aDeco;
uniform vec2 uOrigin;
uniform vec2 uCanvas;
uniform vec2 uAtlasSize;
uniform vec2 uAtlasCell;
uniform uint uAtlasCols;
uniform vec2 uLabelCell;
uniform uint uLabelCols;
flat out uvec4 vDeco;
out vec2 vUv;
out vec2 vPx;
flat out vec2 vSize;
const vec2 CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
void main() {
  vec2 q = CORNERS[gl_VertexID];
  vec2 xy = vec2(float(aDeco.x & 65535u), float(aDeco.x >> 16));
  vec2 wh = vec2(float(aDeco.y & 65535u), float(aDeco.y >> 16));
  vec2 pos = uOrigin + xy + q * wh;
  gl_Position = vec4(pos.x / uCanvas.x * 2.0 - 1.0, -(pos.y / uCanvas.y * 2.0 - 1.0), 0.0, 1.0);
  bool label = ((aDeco.z >> 16) & 1u) != 0u;
  uint cols = label ? uLabelCols : uAtlasCols;
  vec2 cell = label ? uLabelCell : uAtlasCell;
  vec2 size = label ? vec2(256.0) : uAtlasSize;
  vec2 tile = vec2(float(aDeco.w % cols), float(aDeco.w / cols));
  vUv = (tile + q) * cell / size;
  vPx = q * wh;
  vSize = wh;
  vDeco = aDeco;
}`;

const DECO_FS = `#version 300 es
precision highp float;
// Cells pack 32-bit words; a fragment shader's default int precision may be 16 bits.
precision highp int;
uniform sampler2D uAtlas;
uniform sampler2D uLabels;
uniform sampler2D uPalette;
flat in uvec4 vDeco;
in vec2 vUv;
in vec2 vPx;
flat in vec2 vSize;
out vec4 outColor;
void main() {
  uint slot = vDeco.z & 4095u;
  uint type = (vDeco.z >> 12) & 15u;
  float alpha = float(vDeco.z >> 24) / 255.0;
  vec3 c = texture(uPalette, (vec2(float(slot % 64u), float(slot / 64u)) + 0.5) / 64.0).rgb;
  if (type == 0u) { outColor = vec4(c * alpha, alpha); return; }
  if (type == 1u) {
    if (vPx.x >= 1.0 && vPx.y >= 1.0 && vPx.x <= vSize.x - 1.0 && vPx.y <= vSize.y - 1.0) discard;
    outColor = vec4(c * alpha, alpha);
    return;
  }
  if (type == 2u) {
    bool label = ((vDeco.z >> 16) & 1u) != 0u;
    float cov = label ? texture(uLabels, vUv).r : texture(uAtlas, vUv).r;
    if (cov <= 0.0) discard;
    outColor = vec4(c * cov * alpha, cov * alpha);
    return;
  }
  discard;
}`;

interface ViewportGl {
  vao: WebGLVertexArrayObject;
  buffer: WebGLBuffer;
  capacity: number;
  decoVao: WebGLVertexArrayObject | null;
  decoBuffer: WebGLBuffer | null;
  decoCapacity: number;
  cols: number;
  rows: number;
  /** The cell the instance attribute starts at. */
  first: number;
  /** The bands the last cell draw was limited to; null for the whole viewport. */
  clip: ClipRun[] | null;
}

interface Programs {
  cell: WebGLProgram;
  deco: WebGLProgram;
  cellU: Record<string, WebGLUniformLocation>;
  decoU: Record<string, WebGLUniformLocation>;
}

function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader {
  const shader = gl.createShader(type)!;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(`shader compile failed: ${gl.getShaderInfoLog(shader) ?? ''}`);
  return shader;
}

function link(gl: WebGL2RenderingContext, vs: string, fs: string, uniforms: string[]): { program: WebGLProgram; u: Record<string, WebGLUniformLocation> } {
  const program = gl.createProgram()!;
  gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, vs));
  gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, fs));
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`program link failed: ${gl.getProgramInfoLog(program) ?? ''}`);
  const u: Record<string, WebGLUniformLocation> = {};
  for (const name of uniforms) {
    const loc = gl.getUniformLocation(program, name);
    if (loc === null) throw new Error(`uniform ${name} not found`);
    u[name] = loc;
  }
  return { program, u };
}

class GlTexture implements TextureAdapter {
  constructor(private readonly gl: WebGL2RenderingContext, readonly texture: WebGLTexture, readonly size: number) {}

  writeRegion(x: number, y: number, width: number, height: number, bytes: Uint8Array): void {
    const gl = this.gl;
    if (gl.isContextLost()) return;
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, x, y, width, height, gl.RED, gl.UNSIGNED_BYTE, bytes);
  }

  destroy(): void {
    if (!this.gl.isContextLost()) this.gl.deleteTexture(this.texture);
  }
}

export interface Gl2Options {
  /** Off makes every frame a full redraw (the buffer is undefined after it is shown). */
  preserveDrawingBuffer?: boolean;
}

export class WebGl2Backend implements RenderBackend {
  readonly info: BackendInfo;
  readonly textures: TextureProvider;
  readonly labelTextures: TextureProvider;
  readonly preservesFrame: boolean;
  private readonly gl: WebGL2RenderingContext;
  private programs: Programs | null = null;
  private palette: WebGLTexture | null = null;
  private paletteVersion = -1;
  private lost = false;
  private labels: GlTexture | null = null;
  private atlasInfo: AtlasInfo = { labelCellW: 1, labelCellH: 1, labelCols: 1 };
  private viewports = new Map<string, ViewportGl>();
  private width = 1;
  private height = 1;
  private debug = 0;
  private readonly loseExt: WEBGL_lose_context | null;

  constructor(private readonly canvas: HTMLCanvasElement | OffscreenCanvas, private readonly hooks: BackendHooks, options: Gl2Options = {}) {
    this.preservesFrame = options.preserveDrawingBuffer ?? true;
    const gl = canvas.getContext('webgl2', {
      alpha: true,
      antialias: false,
      premultipliedAlpha: true,
      preserveDrawingBuffer: this.preservesFrame,
      powerPreference: 'high-performance',
    }) as WebGL2RenderingContext | null;
    if (!gl) throw new Error('webgl2 context unavailable');
    this.gl = gl;
    this.loseExt = gl.getExtension('WEBGL_lose_context');
    const version = String(gl.getParameter(gl.VERSION) ?? '');
    const debugInfo = gl.getExtension('WEBGL_debug_renderer_info');
    this.info = {
      backend: 'gl2',
      engine: engineOf(version),
      version,
      renderer: debugInfo ? String(gl.getParameter(debugInfo.UNMASKED_RENDERER_WEBGL)) : undefined,
      vendor: debugInfo ? String(gl.getParameter(debugInfo.UNMASKED_VENDOR_WEBGL)) : undefined,
      maxTex: Number(gl.getParameter(gl.MAX_TEXTURE_SIZE)) || 4096,
    };
    this.textures = { create: (size) => this.createR8(size), getMaxTextureSize: () => this.info.maxTex };
    this.labelTextures = { create: (size) => (this.labels = this.createR8(size)), getMaxTextureSize: () => this.info.maxTex };
    this.setup();
    canvas.addEventListener('webglcontextlost', this.onLost as EventListener);
    canvas.addEventListener('webglcontextrestored', this.onRestored as EventListener);
  }

  private readonly onLost = (event: Event): void => {
    event.preventDefault();
    this.lost = true;
    this.programs = null;
    this.palette = null;
    this.labels = null;
    this.viewports.clear();
    this.paletteVersion = -1;
    this.hooks.onLost();
  };

  private readonly onRestored = (): void => {
    this.setup();
    this.resize(this.width, this.height);
    this.lost = false;
    this.hooks.onRestored();
  };

  private setup(): void {
    const gl = this.gl;
    const cell = link(gl, CELL_VS, CELL_FS, ['uOrigin', 'uCell', 'uCanvas', 'uAtlasSize', 'uAtlasCell', 'uCols', 'uAtlasCols', 'uFirst', 'uAtlas', 'uPalette', 'uSelection', 'uDebug']);
    const deco = link(gl, DECO_VS, DECO_FS, ['uOrigin', 'uCanvas', 'uAtlasSize', 'uAtlasCell', 'uAtlasCols', 'uLabelCell', 'uLabelCols', 'uAtlas', 'uLabels', 'uPalette']);
    this.programs = { cell: cell.program, deco: deco.program, cellU: cell.u, decoU: deco.u };
    const palette = gl.createTexture()!;
    gl.bindTexture(gl.TEXTURE_2D, palette);
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA8, 64, 64);
    this.params();
    this.palette = palette;
    this.paletteVersion = -1;
  }

  private params(): void {
    const gl = this.gl;
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  }

  private createR8(size: number): GlTexture {
    const gl = this.gl;
    const texture = gl.createTexture()!;
    gl.bindTexture(gl.TEXTURE_2D, texture);
    while (gl.getError() !== gl.NO_ERROR) {
      /* drain earlier errors so the check below is ours */
    }
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.R8, size, size);
    const error = gl.getError();
    if (error !== gl.NO_ERROR) throw new Error(`atlas: texStorage2D(${size}²) failed, gl.error=0x${error.toString(16)}`);
    this.params();
    return new GlTexture(gl, texture, size);
  }

  isLost(): boolean {
    return this.lost;
  }

  resize(widthDev: number, heightDev: number): void {
    this.width = Math.max(1, Math.floor(widthDev));
    this.height = Math.max(1, Math.floor(heightDev));
    if (this.canvas.width !== this.width) this.canvas.width = this.width;
    if (this.canvas.height !== this.height) this.canvas.height = this.height;
  }

  setPalette(table: Uint8Array, version: number): void {
    if (this.lost || !this.palette || version === this.paletteVersion) return;
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.palette);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, 64, 64, gl.RGBA, gl.UNSIGNED_BYTE, table);
    this.paletteVersion = version;
  }

  setAtlasInfo(info: AtlasInfo): void {
    this.atlasInfo = info;
  }

  setDebugMode(mode: number): void {
    this.debug = mode;
  }

  beginFrame(partial = false): void {
    const gl = this.gl;
    gl.viewport(0, 0, this.width, this.height);
    gl.disable(gl.SCISSOR_TEST);
    if (partial && this.preservesFrame) return;
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
  }

  /** Limits drawing to a band (its rectangle is from the top left, GL's from the bottom left). */
  private scissor(run: ClipRun): void {
    const y = this.height - (run.y + run.height);
    this.gl.scissor(Math.max(0, run.x), Math.max(0, y), Math.max(0, run.width + Math.min(0, run.x)), Math.max(0, run.height + Math.min(0, y)));
  }

  private viewport(id: string, cells: number): { vp: ViewportGl; grown: boolean } {
    const gl = this.gl;
    let vp = this.viewports.get(id);
    if (!vp) {
      const vao = gl.createVertexArray()!;
      const buffer = gl.createBuffer()!;
      vp = { vao, buffer, capacity: 0, decoVao: null, decoBuffer: null, decoCapacity: 0, cols: 0, rows: 0, first: 0, clip: null };
      gl.bindVertexArray(vao);
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.enableVertexAttribArray(0);
      gl.vertexAttribIPointer(0, 2, gl.UNSIGNED_INT, BYTES_PER_CELL, 0);
      gl.vertexAttribDivisor(0, 1);
      gl.bindVertexArray(null);
      this.viewports.set(id, vp);
    }
    let grown = false;
    if (cells > vp.capacity) {
      gl.bindBuffer(gl.ARRAY_BUFFER, vp.buffer);
      gl.bufferData(gl.ARRAY_BUFFER, cells * BYTES_PER_CELL, gl.STREAM_DRAW);
      vp.capacity = cells;
      grown = true;
    }
    return { vp, grown };
  }

  /** The atlas's texture, when it is one of this context's. */
  private atlasTexture(atlas: AtlasBinding): WebGLTexture | null {
    return atlas.texture instanceof GlTexture && !this.lost ? atlas.texture.texture : null;
  }

  drawCells(viewportId: string, draw: ViewportDraw): number {
    const atlas = this.atlasTexture(draw.atlas);
    if (this.lost || !this.programs || !atlas || !this.palette) return 0;
    const count = draw.cols * draw.rows;
    if (count === 0 || draw.cells.length < count * 2) return 0;
    const gl = this.gl;
    const { vp, grown } = this.viewport(viewportId, count);
    gl.bindBuffer(gl.ARRAY_BUFFER, vp.buffer);
    let uploaded = 0;
    if (grown || draw.upload === 'full' || vp.cols !== draw.cols) {
      gl.bufferSubData(gl.ARRAY_BUFFER, 0, draw.cells, 0, count * 2);
      uploaded = count * BYTES_PER_CELL;
    } else if (draw.upload !== 'none') {
      const rowWords = draw.cols * 2;
      for (const row of draw.upload) {
        if (row < 0 || row >= draw.rows) continue;
        gl.bufferSubData(gl.ARRAY_BUFFER, row * rowWords * 4, draw.cells, row * rowWords, rowWords);
        uploaded += rowWords * 4;
      }
    }
    vp.cols = draw.cols;
    vp.rows = draw.rows;
    const { cell, cellU: u } = this.programs;
    const a = draw.atlas;
    gl.useProgram(cell);
    gl.disable(gl.BLEND);
    gl.uniform2f(u.uOrigin!, draw.originX, draw.originY);
    gl.uniform2f(u.uCell!, draw.cellW, draw.cellH);
    gl.uniform2f(u.uCanvas!, this.width, this.height);
    gl.uniform2f(u.uAtlasSize!, a.atlasSize, a.atlasSize);
    gl.uniform2f(u.uAtlasCell!, a.cellW, a.cellH);
    gl.uniform1ui(u.uCols!, draw.cols);
    gl.uniform1ui(u.uAtlasCols!, a.cols);
    gl.uniform1ui(u.uSelection!, draw.selectionSlot);
    gl.uniform1i(u.uDebug!, this.debug);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, atlas);
    gl.uniform1i(u.uAtlas!, 0);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.palette);
    gl.uniform1i(u.uPalette!, 1);
    gl.bindVertexArray(vp.vao);
    const runs = draw.drawRows && this.preservesFrame ? clipRuns(draw, draw.drawRows) : null;
    vp.clip = runs;
    if (!runs) {
      this.startAt(vp, 0, u.uFirst!);
      gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, count);
    } else {
      gl.enable(gl.SCISSOR_TEST);
      for (const run of runs) {
        this.scissor(run);
        this.startAt(vp, run.firstCell, u.uFirst!);
        gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, run.cellCount);
      }
      gl.disable(gl.SCISSOR_TEST);
    }
    gl.bindVertexArray(null);
    return uploaded;
  }

  /** Points the instance attribute at a cell (the viewport's array bound); WebGL 2 has no base instance. */
  private startAt(vp: ViewportGl, first: number, uFirst: WebGLUniformLocation): void {
    const gl = this.gl;
    gl.uniform1ui(uFirst, first);
    if (vp.first === first) return;
    gl.bindBuffer(gl.ARRAY_BUFFER, vp.buffer);
    gl.vertexAttribIPointer(0, 2, gl.UNSIGNED_INT, BYTES_PER_CELL, first * BYTES_PER_CELL);
    vp.first = first;
  }

  drawDecorations(viewportId: string, origin: { x: number; y: number }, words: Uint32Array, count: number, glyphs: AtlasBinding): void {
    const atlas = this.atlasTexture(glyphs);
    if (this.lost || !this.programs || !atlas || !this.palette) return;
    const n = Math.min(count, Math.floor(words.length / WORDS_PER_DECORATION));
    const vp = this.viewports.get(viewportId);
    if (!vp || n <= 0) return;
    const gl = this.gl;
    if (!vp.decoVao || !vp.decoBuffer) {
      vp.decoVao = gl.createVertexArray()!;
      vp.decoBuffer = gl.createBuffer()!;
      gl.bindVertexArray(vp.decoVao);
      gl.bindBuffer(gl.ARRAY_BUFFER, vp.decoBuffer);
      gl.enableVertexAttribArray(0);
      gl.vertexAttribIPointer(0, 4, gl.UNSIGNED_INT, 16, 0);
      gl.vertexAttribDivisor(0, 1);
      gl.bindVertexArray(null);
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, vp.decoBuffer);
    if (n > vp.decoCapacity) {
      vp.decoCapacity = Math.max(n, 16);
      gl.bufferData(gl.ARRAY_BUFFER, vp.decoCapacity * 16, gl.STREAM_DRAW);
    }
    gl.bufferSubData(gl.ARRAY_BUFFER, 0, words, 0, n * WORDS_PER_DECORATION);
    const { deco, decoU: u } = this.programs;
    const a = this.atlasInfo;
    gl.useProgram(deco);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.uniform2f(u.uOrigin!, origin.x, origin.y);
    gl.uniform2f(u.uCanvas!, this.width, this.height);
    gl.uniform2f(u.uAtlasSize!, glyphs.atlasSize, glyphs.atlasSize);
    gl.uniform2f(u.uAtlasCell!, glyphs.cellW, glyphs.cellH);
    gl.uniform1ui(u.uAtlasCols!, glyphs.cols);
    gl.uniform2f(u.uLabelCell!, a.labelCellW, a.labelCellH);
    gl.uniform1ui(u.uLabelCols!, a.labelCols);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, atlas);
    gl.uniform1i(u.uAtlas!, 0);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.palette);
    gl.uniform1i(u.uPalette!, 1);
    gl.activeTexture(gl.TEXTURE2);
    gl.bindTexture(gl.TEXTURE_2D, this.labels?.texture ?? atlas);
    gl.uniform1i(u.uLabels!, 2);
    gl.bindVertexArray(vp.decoVao);
    if (!vp.clip) gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, n);
    else {
      // Only over the bands whose cells were just drawn: elsewhere they are still on the buffer.
      gl.enable(gl.SCISSOR_TEST);
      for (const run of vp.clip) {
        this.scissor(run);
        gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, n);
      }
      gl.disable(gl.SCISSOR_TEST);
    }
    gl.bindVertexArray(null);
    gl.disable(gl.BLEND);
  }

  endFrame(): void {
    this.gl.flush();
  }

  /** Waits for the GPU (the "finish" latch flag). */
  finish(): void {
    this.gl.finish();
  }

  releaseViewport(viewportId: string): void {
    const vp = this.viewports.get(viewportId);
    if (!vp) return;
    this.viewports.delete(viewportId);
    if (this.lost) return;
    const gl = this.gl;
    gl.deleteVertexArray(vp.vao);
    gl.deleteBuffer(vp.buffer);
    if (vp.decoVao) gl.deleteVertexArray(vp.decoVao);
    if (vp.decoBuffer) gl.deleteBuffer(vp.decoBuffer);
  }

  loseContext(): void {
    this.loseExt?.loseContext();
  }

  restoreContext(): void {
    this.loseExt?.restoreContext();
  }

  destroy(): void {
    for (const id of [...this.viewports.keys()]) this.releaseViewport(id);
    this.canvas.removeEventListener('webglcontextlost', this.onLost as EventListener);
    this.canvas.removeEventListener('webglcontextrestored', this.onRestored as EventListener);
  }
}
