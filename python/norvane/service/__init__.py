"""`norvane serve`: routes over HTTP, with learning, budgets and drift."""

from ._app import app, serve
from ._http import BadRequest, Limits
from ._learning import Learning, take_in_journal
from ._openapi import openapi
from ._service import Service

__all__ = ["serve", "app", "Service", "Learning", "Limits", "BadRequest", "take_in_journal", "openapi"]
