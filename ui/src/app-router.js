// The window's router over the route table.
import { createRouter } from './lib/router.js';
import { routes } from './routes.js';

export const router = createRouter({ routes, win: window, buildStamp: __VQ_BUILD_STAMP__ });
