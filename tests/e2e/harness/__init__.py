"""Real applications behind the proxy: starting them, asking them what they read, and the
requests that the differential tests send them."""
