// Values the build fills in (vite.config.ts).
declare const __TALVORN_SITE_URL__: string;
declare const __TALVORN_CHAT_INVITE__: string;
