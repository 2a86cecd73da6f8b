"""The scenario explorer in the browser: `tessavon serve` (needs `pip install "tessavon[web]"`).

`create_app(settings)` is the ASGI application (Starlette); `serve(...)` runs it with uvicorn
on one socket. The page and its JSON API are described in docs/web.md.
"""

from __future__ import annotations

from tessavon.web.app import Settings, create_app, load_inputs
from tessavon.web.scenarios import Limits, UserError

__all__ = ["Settings", "Limits", "UserError", "create_app", "load_inputs"]
