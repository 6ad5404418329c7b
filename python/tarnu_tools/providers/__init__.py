"""Providers a host installs on a memory with one line each:

    memory.set_embedding_provider(LocalEmbedder())                 # tarnu[local]
    memory.set_embedding_provider(OpenAIEmbedder("text-embedding-3-small"))  # tarnu[openai]
    memory.set_consolidation_provider(ChatProvider("gpt-4o-mini"))  # tarnu[openai]

Each imports its model's package only when it is made, so this package
needs neither; keys come from the argument or OPENAI_API_KEY."""

from tarnu_tools.errors import ProviderError
from tarnu_tools.providers.chat import ChatProvider
from tarnu_tools.providers.embedder import OpenAIEmbedder
from tarnu_tools.providers.local import LocalEmbedder

__all__ = ["ChatProvider", "LocalEmbedder", "OpenAIEmbedder", "ProviderError"]
