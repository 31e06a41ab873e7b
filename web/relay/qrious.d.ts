// The part of qrious (canvas QR codes) the key dialog uses; the package ships no types.
declare module 'qrious' {
  interface QRiousOptions {
    element?: HTMLCanvasElement | HTMLImageElement;
    value?: string;
    size?: number;
    level?: 'L' | 'M' | 'Q' | 'H';
    background?: string;
    foreground?: string;
    padding?: number | null;
  }
  export default class QRious {
    constructor(options?: QRiousOptions);
    toDataURL(mime?: string): string;
  }
}
