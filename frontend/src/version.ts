export const APP_TITLE = 'VORN Operations Toolkit';
export const APP_VERSION = 'v2.2.5';
