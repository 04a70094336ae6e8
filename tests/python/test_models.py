"""Model resolution from Python: tiers, the environment, available lists and overrides."""

import json
import unittest

import quennal
from support import ProviderEnvironmentCase

MOCK = {"provider": "mock", "model": "mock-model", "recommended": False}


class EnvironmentResolutionTest(ProviderEnvironmentCase):
    def test_environment_read_on_every_call(self):
        cases = [
            ({}, [], "balanced", MOCK),
            ({"ANTHROPIC_API_KEY": ""}, [], "fast", MOCK),
            ({"QUENNAL_USE_OLLAMA": "1"}, ["ollama"], "frontier",
             {"provider": "ollama", "model": "mistral", "recommended": True}),
            ({"QUENNAL_USE_OLLAMA": "true"}, [], "fast", MOCK),
            ({"MISTRAL_API_KEY": "m", "QUENNAL_USE_OLLAMA": "1"}, ["mistral", "ollama"], "fast",
             {"provider": "mistral", "model": "mistral-small-latest", "recommended": True}),
            ({"ANTHROPIC_API_KEY": "a", "MISTRAL_API_KEY": "m"}, ["anthropic", "mistral"],
             "creative", {"provider": "anthropic", "model": "claude-fable-5", "recommended": True}),
        ]
        for environment, providers, tier, choice in cases:
            with self.subTest(environment=environment, tier=tier):
                self.use_providers(environment)
                self.assertEqual(json.loads(quennal.available_providers()), providers)
                self.assertEqual(json.loads(quennal.resolve_model(tier)), choice)

    def test_override_without_a_provider_takes_the_first_usable_one(self):
        self.use_providers({"ANTHROPIC_API_KEY": "a"})
        self.assertEqual(quennal.resolve_model("fast", override_json='{"model":"mine"}'),
                         '{"provider":"anthropic","model":"mine","recommended":false}')
        self.use_providers({})
        self.assertEqual(quennal.resolve_model("fast", override_json='{"model":"mine"}'),
                         '{"provider":"mock","model":"mine","recommended":false}')


class ArgumentResolutionTest(ProviderEnvironmentCase):
    def test_available_list_and_override(self):
        cases = [
            (("balanced", '["mistral"]'), {},
             {"provider": "mistral", "model": "mistral-medium-latest", "recommended": True}),
            (("balanced", '["openai"]'), {}, MOCK),
            (("fast",), {"available_json": "[]", "override_json": '{"provider":"mistral"}'},
             {"provider": "mistral", "model": "mistral-small-latest", "recommended": False}),
            (("fast", "[]", '{"provider":"openai"}'), {},
             {"provider": "openai", "model": "mock-model", "recommended": False}),
            (("fast", '["anthropic"]', "null"), {},
             {"provider": "anthropic", "model": "claude-haiku-4-5", "recommended": True}),
        ]
        for args, kwargs, choice in cases:
            with self.subTest(args=args, kwargs=kwargs):
                self.assertEqual(json.loads(quennal.resolve_model(*args, **kwargs)), choice)

    def test_error_texts_raise_value_error(self):
        cases = [
            (("Fast", "[]"), "unknown model tier 'Fast'"),
            (("", "[]"), "unknown model tier ''"),
            (("fast", '["Mock"]'),
             "invalid available providers JSON: unknown variant `Mock`, expected one of "
             "`openai`, `anthropic`, `mistral`, `ollama`, `mock` at line 1 column 7"),
            (("fast", "[]", "{"), "invalid override JSON: EOF while parsing an object at line 1 column 1"),
            (("fast", "[]", "[]"), "override must be a JSON object"),
            (("fast", "[]", '"x"'), "override must be a JSON object"),
            (("fast", "[]", '{"provider":5}'), "override.provider must be a string"),
            (("fast", "[]", '{"provider":"Anthropic"}'), "unknown provider 'Anthropic'"),
            (("fast", "[]", '{"model":5}'), "override.model must be a string"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                with self.assertRaises(ValueError) as raised:
                    quennal.resolve_model(*args)
                self.assertEqual(str(raised.exception), message)


if __name__ == "__main__":
    unittest.main()
