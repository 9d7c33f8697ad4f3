import etfcodec from './index.js';

export * from './index.js';
export default etfcodec;
