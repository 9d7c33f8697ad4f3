// The ES module face of the package. It re-exports the CommonJS entry so that `import`
// and `require` hand out the very same function objects and load the native module once.
import etfcodec from './index.js';

export const { decode, unpack, encode, pack } = etfcodec;
export default etfcodec;
