"""A one-file Django project that answers every request with what it read, as JSON:
request.GET, request.POST and request.FILES (Django reads forms of POST requests only), and a JSON
body through json.loads(request.body) when the Content-Type says JSON, as views commonly do."""

import json

from django.conf import settings
from django.core.wsgi import get_wsgi_application
from django.http import JsonResponse
from django.urls import re_path

settings.configure(
    DEBUG=False,
    ALLOWED_HOSTS=["*"],
    ROOT_URLCONF=__name__,
    MIDDLEWARE=[],
    SECRET_KEY="test-only-application-without-sessions",
    DEFAULT_CHARSET="utf-8",
)


def is_json(content_type: str) -> bool:
    media = content_type.lower()
    return media == "application/json" or (media.startswith("application/")
                                           and media.endswith("+json"))


def report(request):
    errors, doc = [], None
    if is_json(request.content_type or ""):
        try:
            doc = json.loads(request.body)
        except ValueError as e:
            errors.append(f"json: {e}")
    try:
        form = [[k, v] for k, values in request.POST.lists() for v in values]
        files = [f.name for _, fs in request.FILES.lists() for f in fs]
    except Exception as e:  # a body the parser refused: nothing read
        form, files = [], []
        errors.append(f"form: {e}")
    top = ([[k, v if isinstance(v, str) else type(v).__name__] for k, v in doc.items()]
           if isinstance(doc, dict) else [])
    return JsonResponse({"app": "django",
                         "query": [[k, v] for k, values in request.GET.lists() for v in values],
                         "json": top, "form": form, "files": files, "errors": errors})


urlpatterns = [re_path(r"", report)]
application = get_wsgi_application()
