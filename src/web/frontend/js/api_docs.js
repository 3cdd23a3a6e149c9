// The API reference page: the panel's own OpenAPI document drawn by Swagger
// UI, which the panel serves itself, so the page works on a host without
// outside access and loads nothing from another host.
$(function () {
  'use strict';
  SwaggerUIBundle({
    url: '/api/v1/openapi.json',
    dom_id: '#swagger-ui',
    // The standalone preset only adds its own layout with a top bar; the
    // page uses the base layout inside the console's frame.
    presets: [SwaggerUIBundle.presets.apis],
    layout: 'BaseLayout',
    deepLinking: true,
    defaultModelsExpandDepth: 1,
    defaultModelExpandDepth: 2,
    // The viewer would otherwise send the document to a public validator.
    validatorUrl: null
  });

  // The viewer draws its server choice inside an empty label, which names
  // nothing; the select is named here each time the viewer draws it.
  var viewer = document.getElementById('swagger-ui');
  function nameServerSelect() {
    $(viewer).find('.servers select:not([aria-label])').attr('aria-label', 'Servers');
  }
  new MutationObserver(nameServerSelect).observe(viewer, { childList: true, subtree: true });
});
