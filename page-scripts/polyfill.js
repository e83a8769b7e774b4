// The web-view stream polyfill.
