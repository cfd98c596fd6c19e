"""A private headless desktop and sound analysis for end-to-end tests."""
