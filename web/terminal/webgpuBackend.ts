// WebGPU backend: the same two instanced passes as the WebGL 2 backend (cells, then
// decorations), one render pass per frame, only dirty rows written to the instance buffers.

import type { TextureAdapter, TextureProvider } from './glyphAtlas';
import { BYTES_PER_CELL, WORDS_PER_DECORATION, type AtlasBinding, type AtlasInfo, type BackendHooks, type BackendInfo, type RenderBackend, type ViewportDraw } from './renderBackend';

// The few WebGPU types used here; the TypeScript DOM library does not carry them.
interface GpuBuffer {
  destroy(): void;
}
interface GpuTextureView {
  readonly __view?: never;
}
interface GpuTexture {
  createView(): GpuTextureView;
  destroy(): void;
}
interface GpuBindGroup {
  readonly __bindGroup?: never;
}
interface GpuPipeline {
  getBindGroupLayout(index: number): unknown;
}
interface GpuRenderPass {
  setPipeline(pipeline: GpuPipeline): void;
  setBindGroup(index: number, group: GpuBindGroup): void;
  setVertexBuffer(slot: number, buffer: GpuBuffer): void;
  draw(vertices: number, instances: number): void;
  end(): void;
}
interface GpuCommandEncoder {
  beginRenderPass(descriptor: unknown): GpuRenderPass;
  finish(): unknown;
}
interface GpuQueue {
  writeBuffer(buffer: GpuBuffer, offset: number, data: ArrayBufferView, dataOffset?: number, size?: number): void;
  writeTexture(destination: unknown, data: ArrayBufferView, layout: unknown, size: unknown): void;
  submit(buffers: unknown[]): void;
  onSubmittedWorkDone(): Promise<void>;
}
interface GpuDevice {
  readonly limits: { maxTextureDimension2D?: number };
  readonly queue: GpuQueue;
  readonly lost: Promise<{ reason: string; message: string }>;
  createBuffer(descriptor: { size: number; usage: number }): GpuBuffer;
  createTexture(descriptor: unknown): GpuTexture;
  createSampler(descriptor: unknown): unknown;
  createShaderModule(descriptor: { code: string }): unknown;
  createRenderPipeline(descriptor: unknown): GpuPipeline;
  createBindGroup(descriptor: unknown): GpuBindGroup;
  createCommandEncoder(): GpuCommandEncoder;
  pushErrorScope(filter: string): void;
  popErrorScope(): Promise<{ message: string } | null>;
  destroy(): void;
}
interface GpuAdapterInfo {
  vendor?: string;
  architecture?: string;
  device?: string;
  description?: string;
}
interface GpuAdapter {
  readonly info?: GpuAdapterInfo;
  readonly limits: { maxTextureDimension2D?: number };
  requestDevice(): Promise<GpuDevice>;
}
interface GpuCanvasContext {
  configure(configuration: unknown): void;
  unconfigure(): void;
  getCurrentTexture(): GpuTexture;
}
export interface Gpu {
  requestAdapter(options?: { powerPreference?: string }): Promise<GpuAdapter | null>;
  getPreferredCanvasFormat(): string;
}

// Usage bits, from the WebGPU constants (fixed by the standard).
const BUFFER_COPY_DST = 0x0008;
const BUFFER_VERTEX = 0x0020;
const BUFFER_UNIFORM = 0x0040;
const TEXTURE_COPY_DST = 0x02;
const TEXTURE_BINDING = 0x04;

const UNIFORM_BYTES = 64;
const DECORATION_BYTES = WORDS_PER_DECORATION * 4;

/** The platform's WebGPU entry point, or null. */
export function platformGpu(): Gpu | null {
  if (typeof navigator === 'undefined') return null;
  const gpu = (navigator as { gpu?: Gpu }).gpu;
  return gpu ?? null;
}

const CELL_WGSL = /* wgsl */ `
struct U {
  origin: vec2f, cell: vec2f, canvas: vec2f, atlasSize: vec2f, atlasCell: vec2f,
  cols: u32, atlasCols: u32, debug: u32, selection: u32, r0: u32, r1: u32,
};
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var atlas: texture_2d<f32>;
@group(0) @binding(2) var palette: texture_2d<f32>;
@group(0) @binding(3) var samp: sampler;
struct V {
  @builtin(position) pos: vec4f,
  @location(0) uv: vec2f,
  @location(1) local: vec2f,
  @location(2) @interpolate(flat) cell: vec2u,
};
var<private> CORNERS: array<vec2f, 6> = array<vec2f, 6>(vec2f(0, 0), vec2f(1, 0), vec2f(0, 1), vec2f(1, 0), vec2f(1, 1), vec2f(0, 1));
@vertex fn vs(@builtin(vertex_index) k: u32, @builtin(instance_index) i: u32, @location(0) a: u32, @location(1) b: u32) -> V {
  let q = CORNERS[k];
  let cell = vec2f(f32(i % u.cols), f32(i / u.cols));
  let p = u.origin + (cell + q) * u.cell;
  var out: V;
  out.pos = vec4f(p.x / u.canvas.x * 2.0 - 1.0, -(p.y / u.canvas.y * 2.0 - 1.0), 0.0, 1.0);
  let tile = vec2f(f32(a % u.atlasCols), f32(a / u.atlasCols));
  out.uv = (tile + q) * u.atlasCell / u.atlasSize;
  out.local = q;
  out.cell = vec2u(a, b);
  return out;
}
fn pal(s: u32) -> vec3f { return textureLoad(palette, vec2i(i32(s % 64u), i32(s / 64u)), 0).rgb; }
@fragment fn fs(v: V) -> @location(0) vec4f {
  if (u.debug == 1u) { return vec4f(1, 0, 1, 1); }
  let attrs = v.cell.y >> 24u;
  var fg = v.cell.y & 4095u;
  var bg = (v.cell.y >> 12u) & 4095u;
  if ((attrs & 8u) != 0u) { let t = fg; fg = bg; bg = t; }
  if ((attrs & 64u) != 0u) { bg = u.selection; }
  let fgc = pal(fg);
  var c = pal(bg);
  let sampled = textureSampleLevel(atlas, samp, v.uv, 0.0).r;
  if (v.cell.x != 0u) {
    var a = sampled;
    if ((attrs & 16u) != 0u) { a = a * 0.5; }
    if (u.debug == 2u && a > 0.0) { return vec4f(1, 0, 1, 1); }
    c = mix(c, fgc, a);
  }
  if ((attrs & 4u) != 0u && v.local.y > (u.cell.y - 1.5) / u.cell.y) { c = fgc; }
  if ((attrs & 32u) != 0u && abs(v.local.y - 0.5) < 0.5 / u.cell.y) { c = fgc; }
  return vec4f(c, 1.0);
}`;

const DECO_WGSL = /* wgsl */ `
struct U {
  origin: vec2f, canvas: vec2f, atlasSize: vec2f, atlasCell: vec2f, labelCell: vec2f,
  atlasCols: u32, labelCols: u32, labelSize: f32, r0: u32, r1: u32, r2: u32,
};
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var atlas: texture_2d<f32>;
@group(0) @binding(2) var labels: texture_2d<f32>;
@group(0) @binding(3) var palette: texture_2d<f32>;
@group(0) @binding(4) var samp: sampler;
struct V {
  @builtin(position) pos: vec4f,
  @location(0) uv: vec2f,
  @location(1) px: vec2f,
  @location(2) @interpolate(flat) size: vec2f,
  @location(3) @interpolate(flat) deco: vec4u,
};
var<private> CORNERS: array<vec2f, 6> = array<vec2f, 6>(vec2f(0, 0), vec2f(1, 0), vec2f(0, 1), vec2f(1, 0), vec2f(1, 1), vec2f(0, 1));
@vertex fn vs(@builtin(vertex_index) k: u32, @location(0) d: vec4u) -> V {
  let q = CORNERS[k];
  let xy = vec2f(f32(d.x & 65535u), f32(d.x >> 16u));
  let wh = vec2f(f32(d.y & 65535u), f32(d.y >> 16u));
  let p = u.origin + xy + q * wh;
  var out: V;
  out.pos = vec4f(p.x / u.canvas.x * 2.0 - 1.0, -(p.y / u.canvas.y * 2.0 - 1.0), 0.0, 1.0);
  let label = ((d.z >> 16u) & 1u) != 0u;
  let cols = select(u.atlasCols, u.labelCols, label);
  let cell = select(u.atlasCell, u.labelCell, label);
  let size = select(u.atlasSize, vec2f(u.labelSize), label);
  let tile = vec2f(f32(d.w % cols), f32(d.w / cols));
  out.uv = (tile + q) * cell / size;
  out.px = q * wh;
  out.size = wh;
  out.deco = d;
  return out;
}
@fragment fn fs(v: V) -> @location(0) vec4f {
  let slot = v.deco.z & 4095u;
  let kind = (v.deco.z >> 12u) & 15u;
  let alpha = f32(v.deco.z >> 24u) / 255.0;
  let c = textureLoad(palette, vec2i(i32(slot % 64u), i32(slot / 64u)), 0).rgb;
  let glyph = textureSampleLevel(atlas, samp, v.uv, 0.0).r;
  let label = textureSampleLevel(labels, samp, v.uv, 0.0).r;
  if (kind == 0u) { return vec4f(c * alpha, alpha); }
  if (kind == 1u) {
    if (v.px.x >= 1.0 && v.px.y >= 1.0 && v.px.x <= v.size.x - 1.0 && v.px.y <= v.size.y - 1.0) { discard; }
    return vec4f(c * alpha, alpha);
  }
  if (kind == 2u) {
    let cov = select(glyph, label, ((v.deco.z >> 16u) & 1u) != 0u);
    if (cov <= 0.0) { discard; }
    return vec4f(c * cov * alpha, cov * alpha);
  }
  discard;
  return vec4f(0.0);
}`;

class GpuAtlasTexture implements TextureAdapter {
  readonly view: GpuTextureView;
  constructor(readonly device: GpuDevice, readonly texture: GpuTexture, readonly size: number, readonly version: number) {
    this.view = texture.createView();
  }

  writeRegion(x: number, y: number, width: number, height: number, bytes: Uint8Array): void {
    if (width <= 0 || height <= 0) return;
    this.device.queue.writeTexture({ texture: this.texture, origin: { x, y } }, bytes, { bytesPerRow: width, rowsPerImage: height }, { width, height });
  }

  destroy(): void {
    this.texture.destroy();
  }
}

interface ViewportGpu {
  instances: GpuBuffer | null;
  capacity: number;
  cellUniforms: GpuBuffer;
  decoUniforms: GpuBuffer;
  decorations: GpuBuffer;
  decoCapacity: number;
  cellGroup: GpuBindGroup | null;
  decoGroup: GpuBindGroup | null;
  /** Atlas versions the bind groups were built for. */
  groupVersion: string;
  cols: number;
  rows: number;
}

export class WebGpuBackend implements RenderBackend {
  /** The canvas texture is fresh each frame: every frame is drawn whole. */
  readonly preservesFrame = false;
  readonly info: BackendInfo;
  readonly textures: TextureProvider;
  readonly labelTextures: TextureProvider;
  private device: GpuDevice;
  private context: GpuCanvasContext;
  private format: string;
  private cellPipeline!: GpuPipeline;
  private decoPipeline!: GpuPipeline;
  private sampler!: unknown;
  private palette!: GpuTexture;
  private paletteView!: GpuTextureView;
  private paletteVersion = -1;
  private labels: GpuAtlasTexture | null = null;
  private textureVersion = 0;
  private atlasInfo: AtlasInfo = { labelCellW: 1, labelCellH: 1, labelCols: 1 };
  private viewports = new Map<string, ViewportGpu>();
  private width = 1;
  private height = 1;
  private debug = 0;
  private lost = false;
  private destroyed = false;
  // Devices this backend destroyed itself; their loss is already handled. A device destroyed
  // by anyone else (the browser dropping its GPU instance) is a loss like any other.
  private readonly ownDestroys = new WeakSet<GpuDevice>();
  private restoring = false;
  private autoRestore: ReturnType<typeof setTimeout> | null = null;
  // Losses in a row, each soon after the restore before it: a device that keeps going is left lost.
  private quickLosses = 0;
  private restoredAt = -Infinity;
  private encoder: GpuCommandEncoder | null = null;
  private pass: GpuRenderPass | null = null;
  private decorationsLastFrame = 0;
  private readonly uniformScratch = new ArrayBuffer(UNIFORM_BYTES);

  private constructor(
    private readonly gpu: Gpu,
    private readonly canvas: HTMLCanvasElement | OffscreenCanvas,
    private readonly hooks: BackendHooks,
    adapter: GpuAdapter,
    device: GpuDevice,
  ) {
    this.device = device;
    adapterOf.set(device, adapter);
    const context = canvas.getContext('webgpu' as '2d') as unknown as GpuCanvasContext | null;
    if (!context) throw new Error('webgpu canvas context unavailable');
    this.context = context;
    this.format = gpu.getPreferredCanvasFormat();
    const info = adapter.info ?? {};
    this.info = {
      backend: 'webgpu',
      engine: engineFromAgent(),
      version: 'WebGPU',
      renderer: info.description || info.device || info.architecture || undefined,
      vendor: info.vendor || undefined,
      maxTex: device.limits.maxTextureDimension2D ?? 4096,
    };
    this.textures = { create: (size) => this.createR8(size), getMaxTextureSize: () => this.info.maxTex };
    this.labelTextures = { create: (size) => (this.labels = this.createR8(size)), getMaxTextureSize: () => this.info.maxTex };
    this.setup();
  }

  /** Fails with the reason when the platform cannot give a device. */
  static async create(canvas: HTMLCanvasElement | OffscreenCanvas, hooks: BackendHooks, gpu: Gpu | null = platformGpu()): Promise<WebGpuBackend> {
    if (!gpu) throw new Error('WebGPU not available in this browser');
    const { adapter, device } = await requestDevice(gpu);
    // Shader and pipeline mistakes surface as validation errors, not exceptions; catch them
    // here so that a broken device falls back to WebGL 2 instead of drawing nothing.
    device.pushErrorScope('validation');
    let backend: WebGpuBackend;
    try {
      backend = new WebGpuBackend(gpu, canvas, hooks, adapter, device);
    } catch (error) {
      void device.popErrorScope();
      device.destroy();
      throw error;
    }
    const error = await device.popErrorScope();
    if (error) {
      backend.destroy();
      throw new Error(`pipeline setup failed: ${error.message}`);
    }
    return backend;
  }

  private setup(): void {
    const device = this.device;
    this.context.configure({ device, format: this.format, alphaMode: 'premultiplied' });
    this.sampler = device.createSampler({ magFilter: 'nearest', minFilter: 'nearest', addressModeU: 'clamp-to-edge', addressModeV: 'clamp-to-edge' });
    this.palette = device.createTexture({ size: { width: 64, height: 64 }, format: 'rgba8unorm', usage: TEXTURE_BINDING | TEXTURE_COPY_DST });
    this.paletteView = this.palette.createView();
    this.paletteVersion = -1;
    const cellModule = device.createShaderModule({ code: CELL_WGSL });
    const decoModule = device.createShaderModule({ code: DECO_WGSL });
    this.cellPipeline = device.createRenderPipeline({
      layout: 'auto',
      vertex: {
        module: cellModule,
        entryPoint: 'vs',
        buffers: [{ arrayStride: BYTES_PER_CELL, stepMode: 'instance', attributes: [{ shaderLocation: 0, offset: 0, format: 'uint32' }, { shaderLocation: 1, offset: 4, format: 'uint32' }] }],
      },
      fragment: { module: cellModule, entryPoint: 'fs', targets: [{ format: this.format }] },
      primitive: { topology: 'triangle-list' },
    });
    const blend = { srcFactor: 'one', dstFactor: 'one-minus-src-alpha', operation: 'add' };
    this.decoPipeline = device.createRenderPipeline({
      layout: 'auto',
      vertex: {
        module: decoModule,
        entryPoint: 'vs',
        buffers: [{ arrayStride: DECORATION_BYTES, stepMode: 'instance', attributes: [{ shaderLocation: 0, offset: 0, format: 'uint32x4' }] }],
      },
      fragment: { module: decoModule, entryPoint: 'fs', targets: [{ format: this.format, blend: { color: blend, alpha: blend } }] },
      primitive: { topology: 'triangle-list' },
    });
    void device.lost.then((reason) => this.onDeviceLost(device, reason.reason));
  }

  private onDeviceLost(device: GpuDevice, reason: string): void {
    // A device we destroyed ourselves is either being replaced or was a forced loss, already handled.
    if (device !== this.device || this.destroyed || this.lost || this.ownDestroys.has(device)) return;
    console.log(`[korvel-render] backend=webgpu device lost: ${reason}`);
    this.markLost();
    // A lost device never comes back by itself; a new one is asked for shortly.
    this.quickLosses = performance.now() - this.restoredAt < QUICK_LOSS_MS ? this.quickLosses + 1 : 1;
    if (this.quickLosses > AUTO_RESTORE_ATTEMPTS) {
      console.warn(`[korvel-render] backend=webgpu device lost ${this.quickLosses} times in a row; not restoring it again`);
      return;
    }
    this.autoRestore = setTimeout(() => {
      this.autoRestore = null;
      this.restoreContext();
    }, AUTO_RESTORE_DELAY_MS);
  }

  private markLost(): void {
    this.lost = true;
    this.encoder = null;
    this.pass = null;
    this.viewports.clear();
    this.labels = null;
    this.paletteVersion = -1;
    this.hooks.onLost();
  }

  private createR8(size: number): GpuAtlasTexture {
    const texture = this.device.createTexture({ size: { width: size, height: size }, format: 'r8unorm', usage: TEXTURE_BINDING | TEXTURE_COPY_DST });
    return new GpuAtlasTexture(this.device, texture, size, ++this.textureVersion);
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
    if (this.lost || version === this.paletteVersion) return;
    this.device.queue.writeTexture({ texture: this.palette }, table, { bytesPerRow: 64 * 4, rowsPerImage: 64 }, { width: 64, height: 64 });
    this.paletteVersion = version;
  }

  setAtlasInfo(info: AtlasInfo): void {
    this.atlasInfo = info;
  }

  setDebugMode(mode: number): void {
    this.debug = mode;
  }

  beginFrame(): void {
    this.decorationsLastFrame = 0;
    if (this.lost) return;
    this.encoder = this.device.createCommandEncoder();
    this.pass = this.encoder.beginRenderPass({
      colorAttachments: [{ view: this.context.getCurrentTexture().createView(), clearValue: { r: 0, g: 0, b: 0, a: 0 }, loadOp: 'clear', storeOp: 'store' }],
    });
  }

  private viewport(id: string): ViewportGpu {
    let vp = this.viewports.get(id);
    if (!vp) {
      const device = this.device;
      vp = {
        instances: null,
        capacity: 0,
        cellUniforms: device.createBuffer({ size: UNIFORM_BYTES, usage: BUFFER_UNIFORM | BUFFER_COPY_DST }),
        decoUniforms: device.createBuffer({ size: UNIFORM_BYTES, usage: BUFFER_UNIFORM | BUFFER_COPY_DST }),
        decorations: device.createBuffer({ size: 16 * DECORATION_BYTES, usage: BUFFER_VERTEX | BUFFER_COPY_DST }),
        decoCapacity: 16,
        cellGroup: null,
        decoGroup: null,
        groupVersion: '',
        cols: 0,
        rows: 0,
      };
      this.viewports.set(id, vp);
    }
    return vp;
  }

  /** The atlas's texture, when this device made it. */
  private atlasTexture(atlas: AtlasBinding): GpuAtlasTexture | null {
    return atlas.texture instanceof GpuAtlasTexture && atlas.texture.device === this.device ? atlas.texture : null;
  }

  /** Rebuilt when the viewport's atlas (a font size change) or the label atlas changes. */
  private bindGroups(vp: ViewportGpu, atlas: GpuAtlasTexture): void {
    const labels = this.labels ?? atlas;
    const version = `${atlas.version}/${labels.version}`;
    if (vp.cellGroup && vp.decoGroup && vp.groupVersion === version) return;
    vp.cellGroup = this.device.createBindGroup({
      layout: this.cellPipeline.getBindGroupLayout(0),
      entries: [
        { binding: 0, resource: { buffer: vp.cellUniforms } },
        { binding: 1, resource: atlas.view },
        { binding: 2, resource: this.paletteView },
        { binding: 3, resource: this.sampler },
      ],
    });
    vp.decoGroup = this.device.createBindGroup({
      layout: this.decoPipeline.getBindGroupLayout(0),
      entries: [
        { binding: 0, resource: { buffer: vp.decoUniforms } },
        { binding: 1, resource: atlas.view },
        { binding: 2, resource: labels.view },
        { binding: 3, resource: this.paletteView },
        { binding: 4, resource: this.sampler },
      ],
    });
    vp.groupVersion = version;
  }

  drawCells(viewportId: string, draw: ViewportDraw): number {
    const pass = this.pass;
    const atlas = this.atlasTexture(draw.atlas);
    if (this.lost || !pass || !atlas) return 0;
    const count = draw.cols * draw.rows;
    if (count === 0 || draw.cells.length < count * 2) return 0;
    const queue = this.device.queue;
    const vp = this.viewport(viewportId);
    let full = draw.upload === 'full' || vp.cols !== draw.cols || vp.rows !== draw.rows;
    if (!vp.instances || count > vp.capacity) {
      vp.instances?.destroy();
      vp.instances = this.device.createBuffer({ size: count * BYTES_PER_CELL, usage: BUFFER_VERTEX | BUFFER_COPY_DST });
      vp.capacity = count;
      full = true;
    }
    let uploaded = 0;
    if (full) {
      queue.writeBuffer(vp.instances, 0, draw.cells, 0, count * 2);
      uploaded = count * BYTES_PER_CELL;
    } else if (draw.upload !== 'none' && draw.upload !== 'full') {
      const rowWords = draw.cols * 2;
      for (const row of draw.upload) {
        if (row < 0 || row >= draw.rows) continue;
        queue.writeBuffer(vp.instances, row * rowWords * 4, draw.cells, row * rowWords, rowWords);
        uploaded += rowWords * 4;
      }
    }
    vp.cols = draw.cols;
    vp.rows = draw.rows;
    const a = draw.atlas;
    const f = new Float32Array(this.uniformScratch);
    const w = new Uint32Array(this.uniformScratch);
    f.set([draw.originX, draw.originY, draw.cellW, draw.cellH, this.width, this.height, a.atlasSize, a.atlasSize, a.cellW, a.cellH]);
    w.set([draw.cols, a.cols, this.debug, draw.selectionSlot, 0, 0], 10);
    queue.writeBuffer(vp.cellUniforms, 0, f);
    this.bindGroups(vp, atlas);
    pass.setPipeline(this.cellPipeline);
    pass.setBindGroup(0, vp.cellGroup!);
    pass.setVertexBuffer(0, vp.instances);
    pass.draw(6, count);
    return uploaded;
  }

  drawDecorations(viewportId: string, origin: { x: number; y: number }, words: Uint32Array, count: number, glyphs: AtlasBinding): void {
    const pass = this.pass;
    const vp = this.viewports.get(viewportId);
    const atlas = this.atlasTexture(glyphs);
    const n = Math.min(count, Math.floor(words.length / WORDS_PER_DECORATION));
    if (this.lost || !pass || !vp || !atlas || n <= 0) return;
    const queue = this.device.queue;
    if (n > vp.decoCapacity) {
      vp.decorations.destroy();
      vp.decoCapacity = Math.max(n, 16);
      vp.decorations = this.device.createBuffer({ size: vp.decoCapacity * DECORATION_BYTES, usage: BUFFER_VERTEX | BUFFER_COPY_DST });
    }
    queue.writeBuffer(vp.decorations, 0, words, 0, n * WORDS_PER_DECORATION);
    const a = this.atlasInfo;
    const f = new Float32Array(this.uniformScratch);
    const w = new Uint32Array(this.uniformScratch);
    f.set([origin.x, origin.y, this.width, this.height, glyphs.atlasSize, glyphs.atlasSize, glyphs.cellW, glyphs.cellH, a.labelCellW, a.labelCellH]);
    w.set([glyphs.cols, a.labelCols], 10);
    f[12] = this.labels?.size ?? 256;
    w.set([0, 0, 0], 13);
    queue.writeBuffer(vp.decoUniforms, 0, f);
    this.bindGroups(vp, atlas);
    pass.setPipeline(this.decoPipeline);
    pass.setBindGroup(0, vp.decoGroup!);
    pass.setVertexBuffer(0, vp.decorations);
    pass.draw(6, n);
    this.decorationsLastFrame += n;
  }

  endFrame(): void {
    if (!this.pass || !this.encoder) return;
    this.pass.end();
    this.device.queue.submit([this.encoder.finish()]);
    this.pass = null;
    this.encoder = null;
  }

  /** Resolves when the GPU has finished the submitted work (the "finish" latch flag). */
  finish(): Promise<void> {
    return this.device.queue.onSubmittedWorkDone();
  }

  getDecorationsLastFrame(): number {
    return this.decorationsLastFrame;
  }

  releaseViewport(viewportId: string): void {
    const vp = this.viewports.get(viewportId);
    if (!vp) return;
    this.viewports.delete(viewportId);
    if (this.lost) return;
    vp.instances?.destroy();
    vp.cellUniforms.destroy();
    vp.decoUniforms.destroy();
    vp.decorations.destroy();
  }

  loseContext(): void {
    if (this.lost || this.destroyed) return;
    // The device is dropped, not destroyed: in Chromium destroying one device can take the
    // page's GPU instance and every other device with it. Whatever it reports later is ignored.
    this.ownDestroys.add(this.device);
    this.markLost();
  }

  /**
   * A new adapter and device, the canvas reconfigured, pipelines rebuilt; the renderer's
   * recovery (through the hooks) rebuilds both atlases and redraws every viewport.
   */
  restoreContext(): void {
    if (!this.lost || this.destroyed || this.restoring) return;
    this.restoring = true;
    void requestDeviceWithRetries(this.gpu)
      .then(({ adapter, device }) => {
        this.restoring = false;
        if (this.destroyed) {
          device.destroy();
          return;
        }
        this.device = device;
        adapterOf.set(device, adapter);
        this.setup();
        this.resize(this.width, this.height);
        this.lost = false;
        this.restoredAt = performance.now();
        this.hooks.onRestored();
      })
      .catch((error: unknown) => {
        this.restoring = false;
        console.warn(`[korvel-render] backend=webgpu restore failed: ${error instanceof Error ? error.message : String(error)}`);
      });
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    if (this.autoRestore) clearTimeout(this.autoRestore);
    for (const id of [...this.viewports.keys()]) this.releaseViewport(id);
    try {
      this.context.unconfigure();
    } catch {
      /* a context that was never configured */
    }
    this.device.destroy();
  }
}

const AUTO_RESTORE_DELAY_MS = 200;
const AUTO_RESTORE_ATTEMPTS = 3;
const QUICK_LOSS_MS = 10_000;

// Each device's adapter, held while the device lives: a collected adapter can take the
// browser's GPU instance with it, and the device is then destroyed under us.
const adapterOf = new WeakMap<GpuDevice, GpuAdapter>();

// Right after a device is destroyed, Chromium may answer the next adapter request with none
// (it warns that its instance reference is gone); a request a moment later succeeds.
async function requestDeviceWithRetries(gpu: Gpu, attempts = 5): Promise<{ adapter: GpuAdapter; device: GpuDevice }> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await requestDevice(gpu);
    } catch (error) {
      if (attempt >= attempts) throw error;
      await new Promise((resolve) => setTimeout(resolve, 200 * attempt));
    }
  }
}

async function requestDevice(gpu: Gpu): Promise<{ adapter: GpuAdapter; device: GpuDevice }> {
  const adapter = await gpu.requestAdapter({ powerPreference: 'high-performance' });
  if (!adapter) throw new Error('no WebGPU adapter');
  const device = await adapter.requestDevice();
  return { adapter, device };
}

function engineFromAgent(): BackendInfo['engine'] {
  const agent = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  if (/firefox/i.test(agent)) return 'firefox';
  if (/chrom(e|ium)/i.test(agent)) return 'chromium';
  if (/applewebkit/i.test(agent)) return 'webkit';
  return 'unknown';
}
